/*
 * Formats a 32-bit code as four characters or as hexadecimal, falling back to the latter when a
 * byte is not printable.
 */
#include "FourCC.h"

#include <algorithm>
#include <cstdio>

namespace kivel::platform {

std::string FourCCText(uint32 code, FourCCForm form)
{
    // "0x", eight digits and the terminator make eleven.
    char hex[11];
    std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(code));
    const std::array<char, 4> bytes = FourCCBytes(code);
    // 0x0000002a ends in a printable '*', but its zero bytes send it to hexadecimal.
    const bool printable = std::all_of(bytes.begin(), bytes.end(),
                                       [](char c) { return IsFourCCChar(static_cast<unsigned char>(c)); });
    if (form == FourCCForm::kHex || !printable)
        return hex;
    std::string text(bytes.begin(), bytes.end());
    if (form == FourCCForm::kBare)
        return text;
    text = "'" + text + "'";
    if (form == FourCCForm::kQuotedAndHex)
        text.append(" ").append(hex);
    return text;
}

} // namespace kivel::platform
