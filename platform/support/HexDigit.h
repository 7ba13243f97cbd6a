// The value of one hexadecimal digit, for the kits' parsers of escaped text.
#ifndef KIVEL_PLATFORM_SUPPORT_HEX_DIGIT_H
#define KIVEL_PLATFORM_SUPPORT_HEX_DIGIT_H

namespace kivel::platform {

// 0 to 15, or -1 when `c` is no hexadecimal digit.
constexpr int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace kivel::platform

#endif
