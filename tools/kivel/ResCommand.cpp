// kivel res: the resources of a program, library or resource file.
//
//   kivel res list FILE                 one line per resource: name, type, id, size, value
//   kivel res get FILE NAME [-o OUT]    the resource's bytes, to standard output or OUT; not
//                                       binary data to a terminal, unless --force
//   kivel res icon FILE -o PNG [--scale N] [--large]
//                                       the mini (or large) icon as a PNG, each pixel N x N,
//                                       transparent where the colour map is
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <png.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "AppFileInfo.h"
#include "CommandLine.h"
#include "Commands.h"
#include "ExitCodes.h"
#include "FourCC.h"
#include "Message.h"
#include "Output.h"
#include "Resources.h"
#include "Roster.h"
#include "Sys.h"
#include "TypeConstants.h"

namespace kivel::tool {
namespace {

// Registers `list`, `get` and `icon` over one static ResOptions; the callback of the subcommand
// that was given runs List, Get or Icon and stores its result in ExitStatus(). Each of the three
// first goes through Open, which turns an error of BResources into a message and an exit code.
// List then passes every resource to ValueText, which picks a decoder by type and falls back on a
// quoted string or a hex preview. Get copies the bytes of one resource unchanged, and Icon turns
// palette indexes into RGBA pixels that libpng writes out.
struct ResOptions {
    std::string file;
    std::string name;
    std::string output;
    // Icon divides by this and sizes its picture with it, so it must stay at least 1; the range
    // check on --scale sees to that, up to 64.
    int scale = 8;
    bool large = false;
    bool force = false;
    ListingOptions listing;
};

int Fail(int exitCode, const std::string& message)
{
    return Complain("kivel res", exitCode, message);
}

// The resources of `file`; false when it has none to read, after saying why (unless it is a
// file that merely has none and `quietWhenNone` is set: then `*status` stays kExitOk).
bool Open(BResources* resources, const std::string& file, int* status, bool quietWhenNone = false)
{
    status_t error = resources->SetTo(file.c_str());
    switch (error) {
    case B_OK:
        return true;
    case B_NAME_NOT_FOUND:
        *status = quietWhenNone ? kExitOk : Fail(kExitNoInput, file + " has no resources");
        break;
    case B_BAD_TYPE:
        *status = Fail(kExitData, file + " is not a program, library or resource file");
        break;
    case B_BAD_DATA:
        *status = Fail(kExitData, file + ": its resources are damaged");
        break;
    default:
        *status = Fail(ExitCodeFor(error), fmt::format("{}: {}", file, status_text(error)));
        break;
    }
    // False together with kExitOk means that nothing was read and nothing went wrong, so a caller
    // that passes `quietWhenNone` has to test both the result and `*status`.
    return false;
}

// Gives one line of plain ASCII whatever the bytes are: a, newline, b becomes "a\x0ab", and a
// UTF-8 é becomes "\xc3\xa9".
std::string Quoted(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and fail the lower bound below;
        // where it is unsigned they fail the upper one. Both end in the \x branch, whose cast to
        // uint8 keeps them at two digits.
        if (c == '"' || c == '\\')
            out += fmt::format("\\{}", c);
        else if (c >= 0x20 && c < 0x7f)
            out += c;
        else
            out += fmt::format("\\x{:02x}", uint8(c));
    }
    return out + "\"";
}

// A C string as stored: its bytes, then one zero that ends the data.
bool IsCString(std::string_view data)
{
    // The first zero must also be the last byte: "ab\0" passes, "a\0b\0" does not. A single zero
    // byte passes too, as the empty string.
    return !data.empty() && data.back() == '\0' && data.find('\0') == data.size() - 1;
}

std::string FlagsText(uint32 flags)
{
    std::string text;
    // The launch mode is a small number held in the masked bits, not a set of flags, so it is
    // compared as a whole and gives one name; the remaining flags are tested bit by bit.
    switch (flags & B_LAUNCH_MASK) {
    case B_SINGLE_LAUNCH: text = "B_SINGLE_LAUNCH"; break;
    case B_MULTIPLE_LAUNCH: text = "B_MULTIPLE_LAUNCH"; break;
    case B_EXCLUSIVE_LAUNCH: text = "B_EXCLUSIVE_LAUNCH"; break;
    default: text = "launch mode 3"; break;
    }
    if (flags & B_BACKGROUND_APP)
        text += " | B_BACKGROUND_APP";
    if (flags & B_ARGV_ONLY)
        text += " | B_ARGV_ONLY";
    // Bits that have no name here still show, in hex. With the BeOS values, 0x15 gives
    // "B_MULTIPLE_LAUNCH | B_BACKGROUND_APP | 0x10 (0x15)".
    if (uint32 rest = flags & ~uint32(B_LAUNCH_MASK | B_BACKGROUND_APP | B_ARGV_ONLY))
        text += fmt::format(" | 0x{:x}", rest);
    return text + fmt::format(" (0x{:x})", flags);
}

// Version 1.2.0, variety B_FINAL_VERSION, internal 3 and short text "Demo" reads: 1.2.0 final/3
// "Demo". An empty short text still shows as "", while an empty long one is left out.
std::string VersionText(const version_info& info)
{
    static const char* const kVarieties[] = {"development", "alpha", "beta",
                                             "gamma", "golden_master", "final"};
    // The variety comes from the file and indexes the table, so the bound has to be tested first;
    // a larger number is printed as it is, such as "variety 9". The names must stay in the order
    // of the constants.
    std::string variety = info.variety <= B_FINAL_VERSION ? kVarieties[info.variety]
                                                          : fmt::format("variety {}", info.variety);
    std::string text = fmt::format("{}.{}.{} {}/{} {}", info.major, info.middle, info.minor,
                                   variety, info.internal, Quoted(info.short_info));
    if (info.long_info[0] != '\0')
        text += " " + Quoted(info.long_info);
    return text;
}

// Shows at most 16 bytes: 20 bytes give 16 hex pairs and then " ...", while exactly 16 have no
// dots.
std::string HexPreview(std::string_view data)
{
    constexpr size_t kShown = 16;
    std::string text;
    for (size_t i = 0; i < std::min(data.size(), kShown); i++)
        text += fmt::format("{}{:02x}", i ? " " : "", uint8(data[i]));
    return data.size() > kShown ? text + " ..." : text;
}

// A case either returns a text or breaks out to the untyped fallback at the end, so flags or
// versions that do not decode still show as a string or as hex. Messages and icons return in every
// case and say themselves what does not fit.
std::string ValueText(type_code type, std::string_view data)
{
    version_info app, system;
    uint32 flags;
    switch (type) {
    case B_APP_FLAGS_TYPE:
        if (decode_app_flags(data.data(), data.size(), &flags) == B_OK)
            return FlagsText(flags);
        break;
    case B_VERSION_INFO_TYPE:
        if (decode_version_info(data.data(), data.size(), B_APP_VERSION_KIND, &app) != B_OK)
            break;
        // The application's version is required, the system's is optional: without the second, the
        // first is shown alone.
        if (decode_version_info(data.data(), data.size(), B_SYSTEM_VERSION_KIND, &system) != B_OK)
            return VersionText(app);
        return VersionText(app) + "; system " + VersionText(system);
    case B_MESSAGE_TYPE: {
        BMessage message;
        if (status_t status = message.Unflatten(data.data(), data.size()); status != B_OK)
            return fmt::format("not a message ({})", status_text(status));
        // Counts distinct field names, not the items in them: a message with three values under
        // one name has "1 field".
        int32 fields = message.CountNames(B_ANY_TYPE);
        std::string what = message.what == 0 ? "0" : platform::FourCCText(message.what);
        return fields == 0 ? fmt::format("empty message, command code {}", what)
                           : fmt::format("message, command code {}, {} field{}", what, fields,
                                         fields == 1 ? "" : "s");
    }
    case B_MINI_ICON_TYPE:
    case B_LARGE_ICON_TYPE: {
        // An icon holds one byte per pixel, so a mini icon has 16 x 16 = 256 bytes and a large one
        // 32 x 32 = 1024.
        const size_t side = type == B_MINI_ICON_TYPE ? B_MINI_ICON : B_LARGE_ICON;
        if (data.size() == side * side)
            return fmt::format("{}x{} icon", side, side);
        return fmt::format("icon of {} bytes, not {}", data.size(), side * side);
    }
    default:
        break;
    }
    // Tested ahead of the preview, which would give an empty text for no data and leave the column
    // blank.
    if (data.empty())
        return "empty";
    if (IsCString(data))
        return Quoted(data.substr(0, data.size() - 1));
    return HexPreview(data);
}

int List(const ResOptions& options)
{
    BResources resources;
    int status = 0;
    // A file that merely has no resources comes back false with kExitOk and goes on to the checks
    // below; only real errors leave here.
    if (!Open(&resources, options.file, &status, true) && status != kExitOk)
        return status;
    // InitCheck covers a set that did not open, CountResources one that opened but is empty.
    // Programs get an empty array, so that the output is valid JSON in this case too.
    if ((resources.InitCheck() != B_OK || resources.CountResources() == 0) && options.listing.json) {
        Print("[]\n");
        return kExitOk;
    }
    if (resources.InitCheck() != B_OK || resources.CountResources() == 0) {
        // Said in words: a legend over nothing looks like a listing that went wrong.
        std::fprintf(stderr, "kivel res: %s has no resources\n", options.file.c_str());
        return kExitOk;
    }

    // Each row below needs six cells in this order. The raw type number goes to the JSON only,
    // beside the readable type.
    Table table({{"NAME", "name"},
                 {"TYPE", "type"},
                 {"", "type_code", Column::Align::kLeft, false},
                 {"ID", "id", Column::Align::kRight},
                 {"SIZE", "size", Column::Align::kRight},
                 {"VALUE", "value"}});
    type_code type;
    int32 id;
    const char* name;
    size_t size;
    for (int32 i = 0; resources.GetResourceInfo(i, &type, &id, &name, &size); i++) {
        // The bytes belong to `resources`; ValueText reads them in place and returns a text of its
        // own, so the table keeps no pointer into them.
        const void* data = resources.LoadResource(type, id, &size);
        table.AddRow({name, platform::FourCCText(type, platform::FourCCForm::kBare), Cell::Integer(type),
                      Cell::Integer(id), Cell::Integer(static_cast<int64>(size)),
                      ValueText(type, std::string_view(static_cast<const char*>(data), size))});
    }
    table.Print(options.listing);
    return kExitOk;
}

int Get(const ResOptions& options)
{
    BResources resources;
    int status = 0;
    // Unlike List, Get has nothing to deliver from a file without resources, so here that is an
    // error with a message.
    if (!Open(&resources, options.file, &status))
        return status;
    type_code type;
    int32 id;
    const char* name;
    size_t size;
    for (int32 i = 0; resources.GetResourceInfo(i, &type, &id, &name, &size); i++) {
        // The first resource with the name wins; if another type or id carries the same name, it
        // is not reached.
        if (options.name != name)
            continue;
        // Loads by type and id, not by name, so that the bytes are those of the very entry that
        // matched.
        const char* data = static_cast<const char*>(resources.LoadResource(type, id, &size));
        std::string_view bytes(data, size);
        if (options.output.empty()) {
            // Bytes that are no text would garble the terminal (or drive it: escape codes).
            std::string_view text = IsCString(bytes) ? bytes.substr(0, bytes.size() - 1) : bytes;
            // Only a terminal is guarded: through a pipe or a redirection the bytes pass unasked.
            // The zero that ends a C string is left out of the test, or it would make every such
            // string count as binary.
            if (!options.force && ::isatty(STDOUT_FILENO) == 1 && !IsPrintableText(text))
                return Fail(kExitUsage, fmt::format("{} is {} bytes of binary data: not writing it to a terminal "
                                                    "(-o FILE writes it to a file, --force to the terminal)",
                                                    Quoted(options.name), size));
            // Writes all the bytes, the ending zero included. The result is not tested here, since
            // FinishOutput reports a failed write at the end of the run.
            Print(bytes);
            return kExitOk;
        }
        namespace sys = platform::sys;
        sys::UniqueFd file;
        // O_TRUNC empties an existing file, so this comes only after the resource has been found:
        // a mistyped name leaves the old file as it was.
        if (sys::Open(options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, &file, 0666) != B_OK)
            return Fail(kExitCantCreate, sys::ErrorText());
        // The close is checked too: a full disk may only say so there.
        if (sys::WriteFully(file.Get(), data, size) != B_OK || sys::Close(&file) != B_OK)
            return Fail(kExitIo, "cannot write the resource: " + sys::ErrorText());
        return kExitOk;
    }
    return Fail(kExitNoInput, fmt::format("{}: no resource named {}", options.file, Quoted(options.name)));
}

int Icon(const ResOptions& options)
{
    BResources resources;
    int status = 0;
    if (!Open(&resources, options.file, &status))
        return status;
    // Type, name and side must agree, so all three follow the same flag.
    const type_code type = options.large ? B_LARGE_ICON_TYPE : B_MINI_ICON_TYPE;
    const char* name = options.large ? "BEOS:L:STD_ICON" : "BEOS:M:STD_ICON";
    const size_t side = options.large ? B_LARGE_ICON : B_MINI_ICON;
    size_t size = 0;
    const auto* pixels = static_cast<const uint8*>(resources.LoadResource(type, name, &size));
    if (pixels == nullptr)
        return Fail(kExitNoInput, fmt::format("{}: no {} resource", options.file, name));
    // The loop below reads side x side bytes without further checks, so any other size has to be
    // refused here.
    if (size != side * side)
        return Fail(kExitData, fmt::format("{}: {} holds {} bytes, not {}", options.file, name, size,
                                           side * side));

    const size_t scale = size_t(options.scale);
    // A mini icon at scale 8 is 128 pixels wide. The largest case, 32 x 64 = 2048 pixels each way,
    // takes 16 MiB of RGBA.
    const size_t width = side * scale;
    const color_map* colors = system_colors();
    std::vector<uint8> rgba(width * width * 4);
    for (size_t y = 0; y < width; y++) {
        for (size_t x = 0; x < width; x++) {
            // Integer division repeats each icon pixel scale times both ways. At side 16 and scale
            // 8, x = 20 and y = 9 read column 2 of row 1, which is index 18. A pixel is one byte,
            // so it stays within the 256 colours of the list.
            const rgb_color& c = colors->color_list[pixels[(y / scale) * side + x / scale]];
            uint8* out = &rgba[(y * width + x) * 4];
            out[0] = c.red;
            out[1] = c.green;
            out[2] = c.blue;
            out[3] = c.alpha;
        }
    }

    png_image image;
    // The simplified libpng API wants the structure zeroed and its version set before the call.
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(width);
    image.format = PNG_FORMAT_RGBA;
    // The second 0 is the row stride and means rows packed without gaps, as `rgba` has them. On
    // failure libpng leaves its reason in image.message.
    if (!png_image_write_to_file(&image, options.output.c_str(), 0, rgba.data(), 0, nullptr))
        return Fail(kExitCantCreate, fmt::format("{}: {}", options.output, image.message));
    return kExitOk;
}

} // namespace

void RegisterResCommand(CLI::App& app)
{
    // The parsed arguments live as long as the command line that fills them.
    static ResOptions options;
    CLI::App* res = app.add_subcommand(
        "res", "The resources of a program, library or resource file: list, get, icon");
    // Exactly one of the three must be given, so they can share the fields of `options` without
    // overwriting each other.
    res->require_subcommand(1);

    CLI::App* list = res->add_subcommand("list", "list every resource with a decoded value");
    list->add_option("FILE", options.file, "program, library or resource file")->required();
    AddListingOptions(list, &options.listing);
    list->callback([] { ExitStatus() = List(options); });

    CLI::App* get = res->add_subcommand("get", "write a resource's bytes");
    get->add_option("FILE", options.file, "program, library or resource file")->required();
    get->add_option("NAME", options.name, "the resource's name, as BEOS:APP_SIG")->required();
    get->add_option("-o,--output", options.output, "write to this file, not standard output");
    get->add_flag("--force", options.force, "write binary data to a terminal too");
    get->callback([] { ExitStatus() = Get(options); });

    CLI::App* icon = res->add_subcommand("icon", "render the icon as a PNG with transparency");
    icon->add_option("FILE", options.file, "program, library or resource file")->required();
    icon->add_option("-o,--output", options.output, "the PNG file to write")->required();
    // The default stands here and in ResOptions; change both together.
    icon->add_option("--scale", options.scale, "pixels per icon pixel, each way")
        ->check(NumberIn(1, 64, "", true))
        ->default_val(8);
    icon->add_flag("--large", options.large, "the 32 x 32 icon instead of the 16 x 16 one");
    icon->callback([] { ExitStatus() = Icon(options); });
}

} // namespace kivel::tool
