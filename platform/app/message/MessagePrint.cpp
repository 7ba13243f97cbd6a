// BMessage::PrintToStream: a readable dump, one line per value, nested messages indented.
//
//   BMessage('RSLT' 0x52534c54) {
//       Result 'DBLE' = double(9.33262e+157)
//       Names[0] 'CSTR' = string("a")
//       Names[1] 'CSTR' = string("b")
//       Request 'MSGG' = BMessage('FACT' 0x46414354) {
//           FactorialArg 'LONG' = int32(5)
//       }
//   }
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "FourCC.h"
#include "message/MessageData.h"
#include "message/MessageFormat.h"

namespace kivel::platform {

namespace {

constexpr size_t kRawBytesShown = 32;

bool Printable(char c)
{
    return c >= 0x20 && c < 0x7f;
}

void Appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

void Appendf(std::string& out, const char* format, ...)
{
    char buffer[128]; // longer than any single value this file formats
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (length > 0)
        out.append(buffer, std::min(size_t(length), sizeof(buffer) - 1));
}

// A four-character code in quotes when all four are printable; otherwise in hex only.
void AppendCode(std::string& out, uint32 code, bool hexToo)
{
    out += FourCCText(code, hexToo ? FourCCForm::kQuotedAndHex : FourCCForm::kQuoted);
}

void AppendQuoted(std::string& out, const ItemBytes& item)
{
    out += '"';
    // The item's last byte is its NUL, not part of the text.
    for (size_t i = 0; i + 1 < item.size(); i++) {
        const char c = item[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (Printable(c) || (c & 0x80)) {
            out += c; // UTF-8 passes through
        } else {
            Appendf(out, "\\x%02x", unsigned(uint8(c)));
        }
    }
    out += '"';
}

void AppendRaw(std::string& out, const ItemBytes& item)
{
    Appendf(out, "raw(%zu bytes:", item.size());
    const size_t shown = std::min(item.size(), kRawBytesShown);
    for (size_t i = 0; i < shown; i++)
        Appendf(out, " %02x", unsigned(uint8(item[i])));
    if (item.size() > shown)
        out += " ...";
    out += ')';
}

template <typename T>
T As(const ItemBytes& item)
{
    T value;
    std::memcpy(&value, item.data(), sizeof(T));
    return value;
}

void AppendMessage(std::string& out, const BMessage& message, int indent);

void AppendValue(std::string& out, type_code type, const ItemBytes& item, int indent)
{
    // Every fixed-size type below was checked on the way in; a size that still differs can
    // only come from a hand-filled field, and shows as raw bytes rather than a misread.
    const ssize_t fixed = FixedItemSize(type);
    if (fixed >= 0 && item.size() != size_t(fixed)) {
        AppendRaw(out, item);
        return;
    }
    switch (type) {
    case B_STRING_TYPE:
    case B_MIME_TYPE:
    case B_MIME_STRING_TYPE:
        if (item.empty() || item.back() != '\0')
            break;
        out += "string(";
        AppendQuoted(out, item);
        out += ')';
        return;
    case B_BOOL_TYPE:
        out += item[0] != 0 ? "bool(true)" : "bool(false)";
        return;
    case B_CHAR_TYPE:
        if (Printable(item[0]))
            Appendf(out, "char('%c')", item[0]);
        else
            Appendf(out, "char(0x%02x)", unsigned(uint8(item[0])));
        return;
    case B_INT8_TYPE:
        Appendf(out, "int8(%d)", int(As<int8>(item)));
        return;
    case B_UINT8_TYPE:
        Appendf(out, "uint8(%u)", unsigned(As<uint8>(item)));
        return;
    case B_INT16_TYPE:
        Appendf(out, "int16(%d)", int(As<int16>(item)));
        return;
    case B_UINT16_TYPE:
        Appendf(out, "uint16(%u)", unsigned(As<uint16>(item)));
        return;
    case B_INT32_TYPE:
        Appendf(out, "int32(%" PRId32 ")", As<int32>(item));
        return;
    case B_UINT32_TYPE:
        Appendf(out, "uint32(%" PRIu32 ")", As<uint32>(item));
        return;
    case B_INT64_TYPE:
        Appendf(out, "int64(%" PRId64 ")", As<int64>(item));
        return;
    case B_UINT64_TYPE:
        Appendf(out, "uint64(%" PRIu64 ")", As<uint64>(item));
        return;
    case B_OFF_T_TYPE:
        Appendf(out, "off_t(%" PRId64 ")", As<int64>(item));
        return;
    case B_FLOAT_TYPE:
        Appendf(out, "float(%g)", double(As<float>(item)));
        return;
    case B_DOUBLE_TYPE:
        Appendf(out, "double(%g)", As<double>(item));
        return;
    case B_MESSENGER_TYPE: {
        int32 address[3];
        uint64 instance;
        std::memcpy(address, item.data(), sizeof(address));
        std::memcpy(&instance, item.data() + sizeof(address), sizeof(instance));
        Appendf(out, "messenger(team %" PRId32 ", port %" PRId32 ", token %" PRId32
                ", instance %016" PRIx64 ")", address[0], address[1], address[2], instance);
        return;
    }
    case B_MESSAGE_TYPE: {
        BMessage nested;
        if (ParseFlattened(item.data(), item.size(), nested) != B_OK)
            break;
        AppendMessage(out, nested, indent);
        return;
    }
    default:
        break;
    }
    AppendRaw(out, item);
}

void AppendMessage(std::string& out, const BMessage& message, int indent)
{
    out += "BMessage(";
    AppendCode(out, message.what, true);
    out += ") {\n";
    for (const MessageField& field : MessageAccess::Fields(message)) {
        const bool indexed = field.items.size() > 1;
        for (size_t i = 0; i < field.items.size(); i++) {
            out.append(size_t(indent + 1) * 4, ' ');
            out += field.name;
            if (indexed)
                Appendf(out, "[%zu]", i);
            out += ' ';
            AppendCode(out, field.type, false);
            out += " = ";
            AppendValue(out, field.type, field.items[i], indent + 1);
            out += '\n';
        }
    }
    out.append(size_t(indent) * 4, ' ');
    out += '}';
}

} // namespace

void AppendPrinted(const BMessage& message, std::string& out)
{
    AppendMessage(out, message, 0);
    out += '\n';
}

} // namespace kivel::platform

void BMessage::PrintToStream() const
{
    std::string text;
    kivel::platform::AppendPrinted(*this, text);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Callers mix the dump with their own printf output; keep the order they wrote in.
    std::fflush(stdout);
}
