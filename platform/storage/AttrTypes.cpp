/*
 * Keeps the type codes of a node's attributes as text in one extended attribute and converts
 * between that text and a TypeMap. Parse reads the text line by line through ParseCode and
 * Unescape, and Format writes it back in the form those two accept. RecordType reads, parses,
 * changes one entry and writes the whole text again, while RecordedType stops at the lookup.
 * B_STRING_TYPE is expressed by having no entry, so it doubles as the answer for an unknown name.
 */
#include "AttrTypes.h"

#include <algorithm>
#include <charconv>

#include "FourCC.h"
#include "HexDigit.h"
#include "TypeConstants.h"

namespace kivel::platform::storage {

namespace {

const std::string kTypesXattr = std::string("user.") + kTypesAttrName;

// Space is excluded because it ends the code in a line. Format and ParseCode share this test, so a
// code written as four characters is also read as such.
bool IsPlainCodeChar(unsigned char c)
{
    return c > ' ' && c < 0x7f && c != '%';
}

bool ParseCode(std::string_view text, type_code& code)
{
    if (text.size() == 4) {
        code = 0;
        for (char c : text) {
            if (!IsPlainCodeChar(static_cast<unsigned char>(c)))
                return false;
            // The first character ends up in the highest byte: "MIMS" becomes 0x4d494d53.
            code = (code << 8) | static_cast<unsigned char>(c);
        }
        return true;
    }
    if (text.size() == 10 && text.substr(0, 2) == "0x") {
        auto [end, error] = std::from_chars(text.data() + 2, text.data() + text.size(), code, 16);
        // from_chars stops quietly at the first character that is no hex digit, so the end must be
        // checked too: "0x1234567z" is refused.
        return error == std::errc() && end == text.data() + text.size();
    }
    return false;
}

bool Unescape(std::string_view text, std::string& name)
{
    name.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            name.push_back(text[i]);
            continue;
        }
        // Both digits must lie inside the text. "%0A" at the end passes, since i + 2 is the last
        // index; "%0" does not.
        if (i + 2 >= text.size())
            return false;
        int high = HexDigitValue(text[i + 1]);
        int low = HexDigitValue(text[i + 2]);
        if (high < 0 || low < 0)
            return false;
        name.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return !name.empty();
}

} // namespace

TypeMap TypeMap::Parse(std::string_view text)
{
    TypeMap map;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

        size_t space = line.find(' ');
        type_code code;
        std::string name;
        if (space == std::string_view::npos || !ParseCode(line.substr(0, space), code)
            || !Unescape(line.substr(space + 1), name))
            continue;
        // Going through Set lets a later line for the same name replace an earlier one.
        map.Set(name, code);
    }
    return map;
}

std::string TypeMap::Format() const
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (const auto& [name, code] : fEntries) {
        const std::array<char, 4> chars = FourCCBytes(code);
        if (std::all_of(chars.begin(), chars.end(),
                        [](char c) { return IsPlainCodeChar(static_cast<unsigned char>(c)); }))
            text.append(chars.begin(), chars.end());
        else
            text += FourCCText(code, FourCCForm::kHex);
        text.push_back(' ');
        for (char c : name) {
            // A raw newline would split the line and a '%' would be taken for an escape. Spaces
            // stay, because Parse splits at the first one: "50% a" is written as "50%25 a".
            if (c == '%' || c == '\n') {
                text.push_back('%');
                text.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
                text.push_back(kHex[static_cast<unsigned char>(c) & 0xf]);
            } else {
                text.push_back(c);
            }
        }
        text.push_back('\n');
    }
    return text;
}

type_code TypeMap::Find(std::string_view name) const
{
    for (const auto& [entryName, code] : fEntries) {
        if (entryName == name)
            return code;
    }
    return B_STRING_TYPE;
}

bool TypeMap::Set(std::string_view name, type_code type)
{
    auto found = std::find_if(fEntries.begin(), fEntries.end(),
                              [&](const auto& entry) { return entry.first == name; });
    if (type == B_STRING_TYPE) {
        if (found == fEntries.end())
            return false;
        fEntries.erase(found);
        return true;
    }
    if (found != fEntries.end()) {
        if (found->second == type)
            return false;
        found->second = type;
        return true;
    }
    fEntries.emplace_back(std::string(name), type);
    return true;
}

type_code RecordedType(XattrTarget target, std::string_view name)
{
    std::string text;
    if (ReadXattr(target, kTypesXattr, text) != B_OK)
        return B_STRING_TYPE;
    return TypeMap::Parse(text).Find(name);
}

status_t RecordType(XattrTarget target, std::string_view name, type_code type)
{
    std::string text;
    status_t status = ReadXattr(target, kTypesXattr, text);
    // A missing attribute just means no types are recorded yet. Other errors must end here, or the
    // write below could replace records that were not read.
    if (status != B_OK && status != B_ENTRY_NOT_FOUND)
        return status;
    TypeMap map = TypeMap::Parse(text);
    if (!map.Set(name, type))
        return B_OK;
    if (map.empty()) {
        status = RemoveXattr(target, kTypesXattr);
        // Already gone is the state wanted, so it counts as success.
        return status == B_ENTRY_NOT_FOUND ? B_OK : status;
    }
    std::string formatted = map.Format();
    return WriteXattr(target, kTypesXattr, formatted.data(), formatted.size());
}

} // namespace kivel::platform::storage
