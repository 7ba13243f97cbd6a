// The resource container: our own file format for the resources a program or library carries.
//
// Layout, version 1, every integer little-endian, no padding anywhere:
//
//   offset 0   char[4]  magic "KVRS"
//          4   uint16   format version (1)
//          6   uint16   reserved, 0
//          8   uint32   total size: the bytes from offset 0 to the end of the last resource
//         12   uint32   resource count
//         16   the resources, one after the other, in the order their source gave them:
//                uint32 type code, int32 id,
//                uint16 name length, the name's bytes (no terminating zero, no zero inside),
//                uint32 data length, the data's bytes.
//
// The container is found either as a file of its own or as the contents of the ELF section
// `.kivel.rsrc` (see ElfResources.h). The total size lets a section be padded after it; the
// padding must be zeros, so two containers that a linker glued together are refused instead of
// half read.
#ifndef KIVEL_PLATFORM_RESOURCES_RESOURCE_CONTAINER_H
#define KIVEL_PLATFORM_RESOURCES_RESOURCE_CONTAINER_H

#include <string>
#include <string_view>
#include <vector>

#include "Errors.h"
#include "SupportDefs.h"

namespace kivel::platform {

inline constexpr char kContainerMagic[4] = {'K', 'V', 'R', 'S'};
inline constexpr uint16 kContainerVersion = 1;
inline constexpr size_t kContainerHeaderSize = 16;

// Limits on what a container may claim; parsing refuses anything beyond them before it
// allocates. Application metadata is a few hundred bytes; these leave room for real icons and
// data while keeping a hostile file from costing more than a bounded amount of memory.
inline constexpr size_t kMaxContainerSize = 16u * 1024u * 1024u;
inline constexpr uint32 kMaxResourceCount = 4096;
inline constexpr size_t kMaxResourceNameLength = 255;

struct ResourceItem {
    type_code type = 0;
    int32 id = 0;
    std::string name;
    std::string data;
};

// Parses a container from `bytes` (which may be followed by zero padding). B_OK with `out`
// filled, in container order; otherwise `out` is untouched and the status says why:
// B_BAD_TYPE when the bytes do not start with the magic, B_BAD_DATA for anything malformed
// (truncated, a length past the end, a count or size beyond the limits, a name with a zero
// in it, two resources with the same type and id, non-zero bytes after the end), B_UNSUPPORTED
// for a format version we do not know.
status_t ParseContainer(std::string_view bytes, std::vector<ResourceItem>* out);

// The container holding `items` in their order. B_BAD_VALUE (and `out` untouched) when an item
// cannot be represented: a name too long or with a zero in it, a duplicate type and id, sizes
// beyond the limits above.
status_t BuildContainer(const std::vector<ResourceItem>& items, std::string* out);

// True when `bytes` begins like a container, whatever follows.
bool LooksLikeContainer(std::string_view bytes);

} // namespace kivel::platform

#endif
