// The stored forms the tests expect, built here byte by byte rather than by the code under test.
#ifndef KIVEL_TESTS_RESOURCES_EXPECTED_H
#define KIVEL_TESTS_RESOURCES_EXPECTED_H

#include <string>

#include "SupportDefs.h"

namespace kivel::test {

inline std::string Uint32Bytes(uint32 value)
{
    std::string out;
    for (int shift = 0; shift < 32; shift += 8)
        out += char((value >> shift) & 0xff);
    return out;
}

// One version record: five little-endian uint32, then 64 and 256 bytes of zero-padded text.
inline std::string VersionRecord(uint32 major, uint32 middle, uint32 minor, uint32 variety,
                                 uint32 internal, const std::string& shortInfo,
                                 const std::string& longInfo)
{
    std::string out = Uint32Bytes(major) + Uint32Bytes(middle) + Uint32Bytes(minor)
        + Uint32Bytes(variety) + Uint32Bytes(internal);
    out += shortInfo + std::string(64 - shortInfo.size(), '\0');
    out += longInfo + std::string(256 - longInfo.size(), '\0');
    return out;
}

inline std::string ZeroVersionRecord()
{
    return std::string(340, '\0');
}

inline std::string CString(const std::string& text)
{
    return text + '\0';
}

} // namespace kivel::test

#endif
