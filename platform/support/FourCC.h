// Four-character codes (command codes, type codes) as people read them. The first character
// is the most significant byte: 'FACT' is 0x46414354.
#ifndef KIVEL_PLATFORM_SUPPORT_FOUR_CC_H
#define KIVEL_PLATFORM_SUPPORT_FOUR_CC_H

#include <array>
#include <string>

#include "SupportDefs.h"

namespace kivel::platform {

// Whether a byte of a code is shown as itself: printable ASCII, the space included. A code
// with any other byte (a zero among them) is shown in hexadecimal, so that every text of a
// code is one line of plain characters.
constexpr bool IsFourCCChar(unsigned char c)
{
    return c >= 0x20 && c < 0x7f;
}

enum class FourCCForm {
    kQuoted,       // 'FACT', else 0x0000002a: in sentences and logs
    kBare,         // FACT, else 0x0000002a: in table columns
    kQuotedAndHex, // 'FACT' 0x46414354, else 0x0000002a: where the value matters too
    kHex,          // 0x46414354, always
};

std::string FourCCText(uint32 code, FourCCForm form = FourCCForm::kQuoted);

// The four bytes of `code`, first character first.
constexpr std::array<char, 4> FourCCBytes(uint32 code)
{
    return {static_cast<char>(code >> 24), static_cast<char>(code >> 16),
            static_cast<char>(code >> 8), static_cast<char>(code)};
}

} // namespace kivel::platform

#endif
