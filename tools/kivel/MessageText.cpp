/*
 * Renders a BMessage as indented text or as JSON. Both forms get their values from ForEachItem,
 * which hands over each one as an Item, and both switch on Item::Shape, which checks that the
 * bytes fit the declared type before they are read. Nested messages recurse through AppendMessage
 * or WriteMessageJson, and what cannot be read as its type is written as hex bytes. A new
 * fixed-size type needs an entry in FixedSize, in both value switches and in TypeName.
 */
#include "MessageText.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include <Messenger.h>
#include <fmt/format.h>

#include "FourCC.h"

namespace kivel::tool {

namespace {

// Limits the text form only; JSON carries all the bytes.
constexpr size_t kRawBytesShown = 32;

// The size every value of a fixed-size type has, or 0 for a type whose values vary.
size_t FixedSize(type_code type)
{
    // Each size must equal that of the type the value switches pass to As, which copies that many
    // bytes without a check of its own.
    switch (type) {
    case B_BOOL_TYPE:
    case B_CHAR_TYPE:
    case B_INT8_TYPE:
    case B_UINT8_TYPE: return 1;
    case B_INT16_TYPE:
    case B_UINT16_TYPE: return 2;
    case B_INT32_TYPE:
    case B_UINT32_TYPE:
    case B_FLOAT_TYPE: return 4;
    case B_INT64_TYPE:
    case B_UINT64_TYPE:
    case B_OFF_T_TYPE:
    case B_SIZE_T_TYPE:
    case B_SSIZE_T_TYPE:
    case B_TIME_TYPE:
    case B_DOUBLE_TYPE: return 8;
    default: return 0;
    }
}

// Shape turns all three into B_STRING_TYPE, so the value switches need only one string case.
bool IsString(type_code type)
{
    return type == B_STRING_TYPE || type == B_MIME_TYPE || type == B_MIME_STRING_TYPE;
}

// One value of a field, as the message holds it.
struct Item {
    // The item refers to the message and its data and owns neither, so it must not outlive the
    // visit. The message is kept because messengers and nested messages are fetched again by name
    // and index.
    const BMessage& message;
    int32 field; // its field's place in the message
    const char* name;
    type_code type;
    int32 index;
    std::string_view bytes;

    // Copies instead of casting the pointer, since the data need not be aligned for T. The caller
    // must have gone through Shape, which guarantees that enough bytes are there.
    template <typename T>
    T As() const
    {
        T value;
        std::memcpy(&value, bytes.data(), sizeof(T));
        return value;
    }

    // What the value is read as: its own type, or raw bytes when they do not fit it (a
    // fixed-size value of another size, a string without its terminating zero).
    type_code Shape() const
    {
        if (size_t fixed = FixedSize(type); fixed != 0)
            return bytes.size() == fixed ? type : B_RAW_TYPE;
        // An empty string still has one byte, its zero; a value of no bytes at all is raw.
        if (IsString(type))
            return !bytes.empty() && bytes.back() == '\0' ? B_STRING_TYPE : B_RAW_TYPE;
        // Messages, messengers and unknown types pass unchanged; the value switches find out
        // whether they can be read.
        return type;
    }
};

// Keeps a string on one line and its end unmistakable: quotes and backslashes get a backslash, and
// other control characters become hex, so a tab is written \x09.
void AppendQuoted(std::string& out, std::string_view text)
{
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if ((c >= 0x20 && c < 0x7f) || (static_cast<unsigned char>(c) & 0x80)) {
            out += c; // UTF-8 passes through
        } else {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        }
    }
    out += '"';
}

// Writes at most `shown` bytes: 01 and ab give "01 ab" with a space as separator and "01ab" with
// an empty one.
std::string Hex(std::string_view bytes, size_t shown, const char* separator)
{
    std::string text;
    for (size_t i = 0; i < std::min(bytes.size(), shown); ++i)
        text += fmt::format("{}{:02x}", i == 0 ? "" : separator, static_cast<unsigned char>(bytes[i]));
    return text;
}

// Declared ahead because AppendValue and AppendMessage call each other.
void AppendMessage(std::string& out, const BMessage& message, int indent);

// Visits the values field by field, in index order within a field, and passes the field's count
// along. WriteMessageJson relies on that order to group values.
template <typename Visit>
void ForEachItem(const BMessage& message, Visit visit)
{
    char* name;
    type_code type;
    int32 count;
    // GetInfo fails once `field` is past the last one, which ends the loop.
    for (int32 field = 0; message.GetInfo(B_ANY_TYPE, field, &name, &type, &count) == B_OK; ++field) {
        for (int32 index = 0; index < count; ++index) {
            const void* data = nullptr;
            ssize_t size = 0;
            // A value that cannot be fetched is skipped, so the indexes a visitor sees may have
            // gaps.
            if (message.FindData(name, type, index, &data, &size) != B_OK)
                continue;
            std::string_view bytes(static_cast<const char*>(data), static_cast<size_t>(size));
            visit(Item{message, field, name, type, index, bytes}, count);
        }
    }
}

// A case that succeeds returns; one that cannot read its value breaks out to the raw form at the
// end. `indent` is the level of the line the value stands on.
void AppendValue(std::string& out, const Item& item, int indent)
{
    switch (item.Shape()) {
    case B_STRING_TYPE:
        out += "string(";
        // Leaves out the terminating zero; Shape has made sure there is one, so the subtraction
        // cannot wrap.
        AppendQuoted(out, item.bytes.substr(0, item.bytes.size() - 1));
        out += ')';
        return;
    case B_BOOL_TYPE: out += item.bytes[0] != 0 ? "bool(true)" : "bool(false)"; return;
    case B_CHAR_TYPE:
        // Only printable ASCII is shown as a character: 65 gives char('A'), 10 gives char(0x0a).
        if (item.bytes[0] >= 0x20 && item.bytes[0] < 0x7f)
            out += fmt::format("char('{}')", item.bytes[0]);
        else
            out += fmt::format("char(0x{:02x})", static_cast<unsigned char>(item.bytes[0]));
        return;
    case B_INT8_TYPE: out += fmt::format("int8({})", item.As<int8>()); return;
    case B_UINT8_TYPE: out += fmt::format("uint8({})", item.As<uint8>()); return;
    case B_INT16_TYPE: out += fmt::format("int16({})", item.As<int16>()); return;
    case B_UINT16_TYPE: out += fmt::format("uint16({})", item.As<uint16>()); return;
    case B_INT32_TYPE: out += fmt::format("int32({})", item.As<int32>()); return;
    case B_UINT32_TYPE: out += fmt::format("uint32({})", item.As<uint32>()); return;
    case B_INT64_TYPE: out += fmt::format("int64({})", item.As<int64>()); return;
    case B_UINT64_TYPE: out += fmt::format("uint64({})", item.As<uint64>()); return;
    case B_OFF_T_TYPE: out += fmt::format("off_t({})", item.As<int64>()); return;
    case B_SIZE_T_TYPE: out += fmt::format("size_t({})", item.As<uint64>()); return;
    case B_SSIZE_T_TYPE: out += fmt::format("ssize_t({})", item.As<int64>()); return;
    case B_TIME_TYPE: out += fmt::format("time({})", item.As<int64>()); return;
    case B_FLOAT_TYPE: out += "float(" + ExactNumber(item.As<float>()) + ")"; return;
    case B_DOUBLE_TYPE: out += "double(" + ExactNumber(item.As<double>()) + ")"; return;
    case B_MESSENGER_TYPE: {
        BMessenger messenger;
        if (item.message.FindMessenger(item.name, item.index, &messenger) != B_OK)
            break;
        out += fmt::format("messenger(team {})", messenger.Team());
        return;
    }
    case B_MESSAGE_TYPE: {
        BMessage nested;
        if (item.message.FindMessage(item.name, item.index, &nested) != B_OK)
            break;
        AppendMessage(out, nested, indent);
        return;
    }
    default:
        break;
    }
    // A value of 40 bytes shows its size, the first 32 bytes and " ...)"; an empty one gives
    // "raw(0 bytes:)".
    out += fmt::format("raw({} bytes:", item.bytes.size());
    if (!item.bytes.empty())
        out += " " + Hex(item.bytes, kRawBytesShown, " ");
    out += item.bytes.size() > kRawBytesShown ? " ...)" : ")";
}

// The opening line continues whatever the caller has written, so only the fields and the closing
// brace are indented. At indent 1 the fields get 8 spaces and the brace 4.
void AppendMessage(std::string& out, const BMessage& message, int indent)
{
    out += "BMessage(" + platform::FourCCText(message.what, platform::FourCCForm::kQuotedAndHex) + ") {\n";
    ForEachItem(message, [&](const Item& item, int32 count) {
        out.append(size_t(indent + 1) * 4, ' ');
        out += item.name;
        // A single value has no index, so [0] appears only when the field holds several.
        if (count > 1)
            out += fmt::format("[{}]", item.index);
        out += " " + platform::FourCCText(item.type) + " = ";
        AppendValue(out, item, indent + 1);
        out += '\n';
    });
    out.append(size_t(indent) * 4, ' ');
    out += '}';
}

// Must write exactly one JSON value per call, as it fills a place in an array. Cases that fail to
// read their value break before writing anything.
void WriteValueJson(JsonWriter& json, const Item& item)
{
    switch (item.Shape()) {
    case B_STRING_TYPE: json.String(item.bytes.substr(0, item.bytes.size() - 1)); return;
    case B_BOOL_TYPE: json.Bool(item.bytes[0] != 0); return;
    case B_CHAR_TYPE: json.String(item.bytes.substr(0, 1)); return;
    case B_INT8_TYPE: json.Int(item.As<int8>()); return;
    case B_UINT8_TYPE: json.Int(item.As<uint8>()); return;
    case B_INT16_TYPE: json.Int(item.As<int16>()); return;
    case B_UINT16_TYPE: json.Int(item.As<uint16>()); return;
    case B_INT32_TYPE: json.Int(item.As<int32>()); return;
    case B_UINT32_TYPE: json.Int(item.As<uint32>()); return;
    case B_INT64_TYPE:
    case B_OFF_T_TYPE:
    case B_SSIZE_T_TYPE:
    case B_TIME_TYPE: json.Int(item.As<int64>()); return;
    // Kept apart from the signed types because values from 2^63 up do not fit an int64.
    case B_UINT64_TYPE:
    case B_SIZE_T_TYPE: json.Unsigned(item.As<uint64>()); return;
    case B_FLOAT_TYPE: json.Float(item.As<float>()); return;
    case B_DOUBLE_TYPE: json.Double(item.As<double>()); return;
    case B_MESSENGER_TYPE: {
        BMessenger messenger;
        if (item.message.FindMessenger(item.name, item.index, &messenger) != B_OK)
            break;
        json.BeginObject().IntMember("team", messenger.Team()).EndObject();
        return;
    }
    case B_MESSAGE_TYPE: {
        BMessage nested;
        if (item.message.FindMessage(item.name, item.index, &nested) != B_OK)
            break;
        WriteMessageJson(json, nested);
        return;
    }
    default:
        break;
    }
    // Unlike the text form, all bytes are written, without separators, so the value can be
    // restored from the hex.
    json.String(Hex(item.bytes, item.bytes.size(), ""));
}

} // namespace

// An empty result means the type has no name here; WriteMessageJson then puts the type's code in
// its place.
std::string TypeName(type_code type)
{
    switch (type) {
    case B_STRING_TYPE: return "string";
    case B_MIME_STRING_TYPE:
    case B_MIME_TYPE: return "mime";
    case B_BOOL_TYPE: return "bool";
    case B_CHAR_TYPE: return "char";
    case B_INT8_TYPE: return "int8";
    case B_UINT8_TYPE: return "uint8";
    case B_INT16_TYPE: return "int16";
    case B_UINT16_TYPE: return "uint16";
    case B_INT32_TYPE: return "int32";
    case B_UINT32_TYPE: return "uint32";
    case B_INT64_TYPE: return "int64";
    case B_UINT64_TYPE: return "uint64";
    case B_OFF_T_TYPE: return "off_t";
    case B_SIZE_T_TYPE: return "size_t";
    case B_SSIZE_T_TYPE: return "ssize_t";
    case B_TIME_TYPE: return "time";
    case B_FLOAT_TYPE: return "float";
    case B_DOUBLE_TYPE: return "double";
    case B_MESSAGE_TYPE: return "message";
    case B_MESSENGER_TYPE: return "messenger";
    case B_RAW_TYPE: return "raw";
    default: return "";
    }
}

// The newline is added here and not in AppendMessage, which also writes messages nested inside a
// line.
std::string MessageText(const BMessage& message)
{
    std::string out;
    AppendMessage(out, message, 0);
    return out + "\n";
}

// Writes one complete object, so it serves both for a whole message and for a nested value.
void WriteMessageJson(JsonWriter& json, const BMessage& message)
{
    json.BeginObject()
        .Member("what", platform::FourCCText(message.what, platform::FourCCForm::kBare))
        .IntMember("code", message.what)
        .Key("fields")
        .BeginArray();
    // Values of one field go into one array: the items of a field come one after another.
    int32 open = -1;
    ForEachItem(message, [&](const Item& item, int32) {
        // A new field number closes the previous field's array and object and opens its own. With
        // two values in field 0 and one in field 1, the second value only adds to the open array
        // and the third one switches.
        if (item.field != open) {
            if (open >= 0)
                json.EndArray().EndObject();
            open = item.field;
            std::string name = TypeName(item.type);
            json.BeginObject()
                .Member("name", item.name)
                .Member("type", name.empty() ? platform::FourCCText(item.type, platform::FourCCForm::kBare) : name)
                .Member("type_code", platform::FourCCText(item.type, platform::FourCCForm::kBare))
                .Key("values")
                .BeginArray();
        }
        WriteValueJson(json, item);
    });
    // The last field has no successor to close it. With no values visited, `open` is still -1 and
    // "fields" stays an empty array.
    if (open >= 0)
        json.EndArray().EndObject();
    json.EndArray().EndObject();
}

} // namespace kivel::tool
