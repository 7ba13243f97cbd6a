// kivel attr: the typed attributes of a file (its "user." extended attributes).
//
//   kivel attr list FILE                       name, type, size and decoded value of each
//   kivel attr get FILE NAME [--raw]           the value, decoded (or its exact bytes)
//   kivel attr set FILE NAME VALUE [--type T]  T: string (the default, stored with its
//                                              terminating zero), mime, int32, int64, double,
//                                              bool, raw (the bytes of VALUE, no zero)
//   kivel attr rm FILE NAME
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <string>
#include <vector>

#include "Commands.h"
#include "ExitCodes.h"
#include "FourCC.h"
#include "Node.h"
#include "Output.h"
#include "TypeConstants.h"

namespace kivel::tool {
namespace {

// One set of arguments shared by the four subcommands: FILE and NAME of each are bound to the same
// strings. That works because exactly one subcommand runs per command line.
struct AttrOptions {
    std::string file;
    std::string name;
    std::string value;
    std::string type = "string";
    // Belongs to `get` only; `set` has its own "raw", which is a word in `type`.
    bool raw = false;
    ListingOptions listing;
};

int Fail(int exitCode, const std::string& message)
{
    return Complain("kivel attr", exitCode, message);
}

// Reports a failure itself and leaves the status to return in `exitStatus`, so callers only return
// it. On success `exitStatus` is not touched, and callers start it at 0.
bool Open(BNode& node, const std::string& file, int& exitStatus)
{
    if (status_t status = node.SetTo(file.c_str()); status != B_OK) {
        exitStatus = Fail(ExitCodeFor(status), fmt::format("{}: {}", file, status_text(status)));
        return false;
    }
    return true;
}

// Keeps a value on one line of printable ASCII. It works byte by byte, so a tab becomes \x09 and a
// two-byte UTF-8 letter such as c3 a9 becomes \xc3\xa9.
std::string Quoted(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += fmt::format("\\{}", c);
        else if (c >= 0x20 && c < 0x7f)
            out += c;
        else
            out += fmt::format("\\x{:02x}", static_cast<uint8>(c));
    }
    return out + "\"";
}

bool IsStringType(type_code type)
{
    return type == B_STRING_TYPE || type == B_MIME_STRING_TYPE || type == B_MIME_TYPE;
}

// A string attribute without the terminating zero its writer may have stored.
std::string_view StringOf(const std::string& bytes)
{
    std::string_view text = bytes;
    // Takes off one zero at most, so a value that ends in two keeps the first of them. The result
    // is a view into `bytes`, which must outlive it.
    if (!text.empty() && text.back() == '\0')
        text.remove_suffix(1);
    return text;
}

template <typename T>
bool Scalar(const std::string& bytes, T& value)
{
    // The size must match exactly, or `value` stays unset and the caller falls back to a hex dump.
    // The bytes are taken in the machine's own order, as Encode stores them; memcpy spares any
    // demand on their alignment.
    if (bytes.size() != sizeof(T))
        return false;
    std::memcpy(&value, bytes.data(), sizeof(T));
    return true;
}

// The value for a person to read; `quote` puts strings in quotes with escapes, as a listing
// shows them.
std::string Decoded(type_code type, const std::string& bytes, bool quote)
{
    if (IsStringType(type))
        return quote ? Quoted(StringOf(bytes)) : std::string(StringOf(bytes));
    int8 i8;
    uint8 u8;
    int16 i16;
    uint16 u16;
    int32 i32;
    uint32 u32;
    int64 i64;
    uint64 u64;
    float f;
    double d;
    // A case whose size does not fit its type breaks out to the hex dump instead of failing: an
    // int32 attribute that holds only the bytes 01 02 03 is shown as "01 02 03".
    switch (type) {
    // Read as a byte and not as bool, since a stored value other than 0 or 1 would be no valid
    // bool; here any byte but 0 is true.
    case B_BOOL_TYPE: if (Scalar(bytes, u8)) return u8 ? "true" : "false"; break;
    // to_string takes the int8 as an int, so 65 prints as "65" and not as the letter A.
    case B_INT8_TYPE: if (Scalar(bytes, i8)) return std::to_string(i8); break;
    case B_UINT8_TYPE: if (Scalar(bytes, u8)) return std::to_string(u8); break;
    case B_INT16_TYPE: if (Scalar(bytes, i16)) return std::to_string(i16); break;
    case B_UINT16_TYPE: if (Scalar(bytes, u16)) return std::to_string(u16); break;
    case B_INT32_TYPE: if (Scalar(bytes, i32)) return std::to_string(i32); break;
    case B_UINT32_TYPE: if (Scalar(bytes, u32)) return std::to_string(u32); break;
    case B_INT64_TYPE:
    case B_OFF_T_TYPE:
    case B_SSIZE_T_TYPE:
    case B_TIME_TYPE: if (Scalar(bytes, i64)) return std::to_string(i64); break;
    case B_UINT64_TYPE:
    case B_SIZE_T_TYPE: if (Scalar(bytes, u64)) return std::to_string(u64); break;
    // fmt writes the shortest digits that read back as the same float, so 0.1f prints as 0.1.
    // Widening it to double first would show the digits of the rounding.
    case B_FLOAT_TYPE: if (Scalar(bytes, f)) return fmt::format("{}", f); break;
    case B_DOUBLE_TYPE: if (Scalar(bytes, d)) return fmt::format("{}", d); break;
    default: break;
    }
    // Anything else as hex bytes, the first 32 of them.
    std::string hex;
    // Exactly 32 bytes print in full; from the 33rd on, " ..." marks the cut. An empty value gives
    // an empty text.
    for (size_t i = 0; i < bytes.size() && i < 32; ++i)
        hex += fmt::format("{}{:02x}", i == 0 ? "" : " ", static_cast<uint8>(bytes[i]));
    if (bytes.size() > 32)
        hex += " ...";
    return hex;
}

// The whole value of attribute `name`, and its type.
status_t ReadWhole(BNode& node, const char* name, type_code& type, std::string& bytes)
{
    attr_info info;
    if (status_t status = node.GetAttrInfo(name, &info); status != B_OK)
        return status;
    // The size comes from the attribute's info, so the buffer is made to fit before the read.
    bytes.resize(static_cast<size_t>(info.size));
    ssize_t got = node.ReadAttr(name, info.type, 0, bytes.data(), bytes.size());
    // A negative count is the error code itself.
    if (got < 0)
        return static_cast<status_t>(got);
    // The read may bring fewer bytes than the info promised. Cutting the buffer to the count keeps
    // the zeros that resize filled in from passing as data.
    bytes.resize(static_cast<size_t>(got));
    type = info.type;
    return B_OK;
}

// Used once the file is open, so "not found" can be put down to the attribute and not to the file.
std::string AttrError(const AttrOptions& options, status_t status)
{
    if (status == B_ENTRY_NOT_FOUND)
        return fmt::format("{}: no attribute {}", options.file, Quoted(options.name));
    return fmt::format("{}: {}: {}", options.file, options.name, status_text(status));
}

// Text rows go out as they are read, while JSON rows are gathered and printed together at the end.
// An attribute that cannot be read is reported and left out, the rest are still listed, and the
// exit status keeps the last such error.
int List(const AttrOptions& options)
{
    BNode node;
    int exitStatus = 0;
    if (!Open(node, options.file, exitStatus))
        return exitStatus;
    Table table({{"NAME", "name"},
                 {"TYPE", "type"},
                 {"", "type_code", Column::Align::kLeft, false},
                 {"SIZE", "size", Column::Align::kRight},
                 {"VALUE", "value"}});
    char name[B_ATTR_NAME_LENGTH];
    status_t status;
    // `status` is declared outside the loop because its last value is needed after it:
    // B_ENTRY_NOT_FOUND is the ordinary end of the attributes, anything else a failure.
    while ((status = node.GetNextAttrName(name)) == B_OK) {
        type_code type;
        std::string bytes;
        if (status_t error = ReadWhole(node, name, type, bytes); error != B_OK) {
            exitStatus = Fail(ExitCodeFor(error), fmt::format("{}: {}: {}", options.file, name, status_text(error)));
            continue;
        }
        const std::string typeText = platform::FourCCText(type, platform::FourCCForm::kBare);
        if (options.listing.json) {
            // The size counts the stored bytes, so a string "abc" written with its zero has size 4
            // while its value shows three characters. The value goes in without the quotes and
            // escapes of the text listing.
            table.AddRow({name, typeText, Cell::Integer(type), Cell::Integer(static_cast<int64>(bytes.size())),
                          Decoded(type, bytes, false)});
        } else {
            // The widths are minimums: a name longer than 24 characters is not cut but pushes the
            // rest of its row to the right.
            Print(fmt::format("{:<24} {:<10} {:>6}  {}\n", name, typeText, bytes.size(), Decoded(type, bytes, true)));
        }
    }
    // Printed even when the loop ended in an error, so the rows read until then are not lost.
    if (options.listing.json)
        table.Print(options.listing);
    // A listing that broke off outranks the status kept from single attributes.
    if (status != B_ENTRY_NOT_FOUND)
        return Fail(ExitCodeFor(status), fmt::format("{}: {}", options.file, status_text(status)));
    return exitStatus;
}

int Get(const AttrOptions& options)
{
    BNode node;
    int exitStatus = 0;
    if (!Open(node, options.file, exitStatus))
        return exitStatus;
    type_code type;
    std::string bytes;
    if (status_t status = ReadWhole(node, options.name.c_str(), type, bytes); status != B_OK)
        return Fail(ExitCodeFor(status), AttrError(options, status));
    // The stored bytes go out without an added newline, so redirected output equals the attribute.
    // This is also the way to a long value of a type Decoded does not know, which it cuts at 32
    // bytes.
    if (options.raw) {
        Print(bytes);
        return kExitOk;
    }
    Print(Decoded(type, bytes, false) + "\n");
    return kExitOk;
}

template <typename T>
bool ParseNumber(const std::string& text, T& value)
{
    // from_chars takes no leading space or plus sign and reports overflow, so for int32 both "+5"
    // and "2147483648" are refused. Stopping early is refused too: "12abc" ends at the a. An empty
    // text is an error as well.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// The bytes and type code that VALUE means as `type`; false with a message when it does not fit.
bool Encode(const AttrOptions& options, type_code& code, std::string& bytes, std::string& problem)
{
    const std::string& value = options.value;
    // Copies the scalar's own bytes, so the type of the variable passed decides the stored length:
    // 4 for int32, 8 for int64 and double, 1 for bool. Scalar accepts only that same length on
    // reading.
    auto store = [&bytes](const auto& scalar) {
        bytes.assign(reinterpret_cast<const char*>(&scalar), sizeof scalar);
    };
    if (options.type == "string" || options.type == "mime") {
        code = options.type == "string" ? B_STRING_TYPE : B_MIME_STRING_TYPE;
        // One byte past size() is the zero that c_str() guarantees: "abc" stores 4 bytes, and an
        // empty VALUE stores the zero alone. StringOf takes it off again.
        bytes.assign(value.c_str(), value.size() + 1); // with its terminating zero
        return true;
    }
    if (options.type == "raw") {
        code = B_RAW_TYPE;
        bytes = value;
        return true;
    }
    if (options.type == "int32") {
        int32 number;
        code = B_INT32_TYPE;
        // The comma stores first and then returns true. A number that does not parse leaves the
        // chain of types and reaches the common message at the end.
        if (ParseNumber(value, number))
            return store(number), true;
    } else if (options.type == "int64") {
        int64 number;
        code = B_INT64_TYPE;
        if (ParseNumber(value, number))
            return store(number), true;
    } else if (options.type == "double") {
        double number;
        code = B_DOUBLE_TYPE;
        if (ParseNumber(value, number))
            return store(number), true;
    } else if (options.type == "bool") {
        code = B_BOOL_TYPE;
        // The words match in lower case only, so "True" is refused. They map to uint8 so that
        // `store` writes a single byte.
        static const std::map<std::string, uint8> kWords = {
            {"true", 1}, {"false", 0}, {"1", 1}, {"0", 0}, {"yes", 1}, {"no", 0}};
        if (auto found = kWords.find(value); found != kWords.end())
            return store(found->second), true;
    }
    // On this way out `code` may already be set, so it means nothing unless the function returns
    // true.
    problem = fmt::format("{} is not a valid {}", Quoted(value), options.type);
    return false;
}

int Set(const AttrOptions& options)
{
    type_code type;
    std::string bytes;
    std::string problem;
    // Checked before the file is opened: a bad value is a usage error even when FILE is missing,
    // and nothing has been written by then.
    if (!Encode(options, type, bytes, problem))
        return Fail(kExitUsage, problem);
    BNode node;
    int exitStatus = 0;
    if (!Open(node, options.file, exitStatus))
        return exitStatus;
    ssize_t written = node.WriteAttr(options.name.c_str(), type, 0, bytes.data(), bytes.size());
    if (written < 0) {
        status_t error = static_cast<status_t>(written);
        // A write that fails for a reason of its own is an I/O error still.
        int exitCode = ExitCodeFor(error);
        return Fail(exitCode == kExitSoftware ? kExitIo : exitCode, AttrError(options, error));
    }
    return kExitOk;
}

int Remove(const AttrOptions& options)
{
    BNode node;
    int exitStatus = 0;
    if (!Open(node, options.file, exitStatus))
        return exitStatus;
    // Removing an attribute that is not there counts as an error, so a script can tell it from a
    // removal.
    if (status_t status = node.RemoveAttr(options.name.c_str()); status != B_OK)
        return Fail(ExitCodeFor(status), AttrError(options, status));
    return kExitOk;
}

} // namespace

void RegisterAttrCommand(CLI::App& app)
{
    // The parsed arguments live as long as the command line that fills them.
    static AttrOptions options;
    CLI::App* attr = app.add_subcommand(
        "attr", "The typed attributes of a file (its user. extended attributes): list, get, set, rm");
    // Exactly one subcommand must follow. When none does, CLI11 raises the error that
    // RunCommandLine turns into a list of the commands.
    attr->require_subcommand(1);

    CLI::App* list = attr->add_subcommand("list", "list every attribute: name, type, size, decoded value");
    list->add_option("FILE", options.file, "the file")->required();
    AddListingOptions(list, &options.listing, false);
    // The lambda captures nothing because `options` is static. It runs inside the parse and can
    // return nothing, so the result goes into ExitStatus(), which RunCommandLine reads afterwards.
    list->callback([] { ExitStatus() = List(options); });

    CLI::App* get = attr->add_subcommand("get", "print an attribute's value");
    get->add_option("FILE", options.file, "the file")->required();
    get->add_option("NAME", options.name, "the attribute, as META:tid")->required();
    get->add_flag("--raw", options.raw, "write the stored bytes exactly, terminating zero included");
    get->callback([] { ExitStatus() = Get(options); });

    CLI::App* set = attr->add_subcommand("set", "write an attribute, replacing any value it had");
    set->add_option("FILE", options.file, "the file (it must exist)")->required();
    set->add_option("NAME", options.name, "the attribute, as META:tid")->required();
    set->add_option("VALUE", options.value, "the value, written as --type says")->required();
    // IsMember turns away other words during the parse, so Encode meets only the types it has a
    // branch for.
    set->add_option("--type", options.type,
                    "string (stored with its terminating zero), mime (a MIME string, as "
                    "BEOS:TYPE), int32, int64, double, bool, raw (the bytes of VALUE)")
        ->check(CLI::IsMember({"string", "mime", "int32", "int64", "double", "bool", "raw"}))
        ->capture_default_str();
    set->callback([] { ExitStatus() = Set(options); });

    CLI::App* rm = attr->add_subcommand("rm", "remove an attribute");
    rm->add_option("FILE", options.file, "the file")->required();
    rm->add_option("NAME", options.name, "the attribute")->required();
    rm->callback([] { ExitStatus() = Remove(options); });
}

} // namespace kivel::tool
