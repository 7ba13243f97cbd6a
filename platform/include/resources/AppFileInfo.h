// Application metadata as programs and libraries carry it in their resources (see Resources.h):
// the version records, the launch flags, the icons, and the 8-bit colour map icons are drawn in.
//
// The resources, by name, type code and id:
//   "BEOS:APP_SIG"     'MIMS' 1    the application signature, a string with its terminating zero
//   "BEOS:TYPE"        'MIMS' 2    the file's own type, likewise
//   "BEOS:APP_FLAGS"   'APPF' 1    the launch flags (Roster.h), one uint32
//   "BEOS:APP_VERSION" 'APPV' 1    two version_info records back to back: application, system
//   "BEOS:FILE_TYPES"  'MSGG' 1    a flattened BMessage; its "types" strings name the documents
//                                  the application handles
//   "BEOS:M:STD_ICON"  'MICN' 101  the 16 x 16 icon, one colour-map index a pixel, row by row
//   "BEOS:L:STD_ICON"  'ICON' 101  the 32 x 32 icon, likewise
// Every integer in them is little-endian, as on the machines the platform ran on.
#ifndef KIVEL_PLATFORM_APP_FILE_INFO_H
#define KIVEL_PLATFORM_APP_FILE_INFO_H

#include "Errors.h"
#include "SupportDefs.h"

enum : type_code {
    B_APP_FLAGS_TYPE = 'APPF',
    B_VERSION_INFO_TYPE = 'APPV',
    B_MINI_ICON_TYPE = 'MICN',
    B_LARGE_ICON_TYPE = 'ICON',
};

enum info_variety {
    B_DEVELOPMENT_VERSION = 0,
    B_ALPHA_VERSION,
    B_BETA_VERSION,
    B_GAMMA_VERSION,
    B_GOLDEN_MASTER_VERSION,
    B_FINAL_VERSION,
};

// Which of the two records of "BEOS:APP_VERSION".
enum version_kind {
    B_APP_VERSION_KIND = 0,
    B_SYSTEM_VERSION_KIND = 1,
};

// One version record exactly as stored: five uint32, then the two texts, each zero-terminated
// within its array; 340 bytes.
struct version_info {
    uint32 major;
    uint32 middle;
    uint32 minor;
    uint32 variety; // an info_variety
    uint32 internal;
    char short_info[64];
    char long_info[256];
};
static_assert(sizeof(version_info) == 340, "version_info is a stored layout");

// Decodes the record of that kind from the bytes of a "BEOS:APP_VERSION" resource. B_OK with
// `info` filled (texts always zero-terminated); B_BAD_VALUE for a null argument or an unknown
// kind; B_BAD_DATA when the bytes hold no such record (too short, or a text without its zero).
// `info` is untouched on failure.
status_t decode_version_info(const void* data, size_t size, version_kind kind,
                             version_info* info);

// Decodes the bytes of a "BEOS:APP_FLAGS" resource: B_OK with `flags` set, B_BAD_DATA unless
// they are exactly one uint32, B_BAD_VALUE for a null argument.
status_t decode_app_flags(const void* data, size_t size, uint32* flags);

// Icon sizes, in pixels a side.
enum icon_size {
    B_MINI_ICON = 16,
    B_LARGE_ICON = 32,
};

struct rgb_color {
    uint8 red;
    uint8 green;
    uint8 blue;
    uint8 alpha;
};

// The index of the 8-bit colour map that means "no colour": the pixel shows what lies behind.
constexpr uint8 B_TRANSPARENT_MAGIC_CMAP8 = 0xff;

// The platform's 8-bit colour map: 32 greys from black (0) to white (31), a 6 x 6 x 6 colour
// cube (32 + 36 red + 6 green + blue, each step 51), a few interface colours (248..254), and
// index 255, transparent (alpha 0). Every other entry is opaque.
struct color_map {
    rgb_color color_list[256];
};

// The colour map; static data, never null, safe from any thread.
const color_map* system_colors();

#endif
