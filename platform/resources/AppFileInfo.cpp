// Decoding and encoding the stored forms of version records and launch flags.
#include "AppFileInfo.h"

#include <cstring>

#include "AppMetadataFormat.h"

namespace {

uint32 LoadUint32(const unsigned char* p)
{
    // Least significant byte first, whatever the host's own order: bytes 01 02 00 00 give 513.
    // Each byte is widened before its shift, since a promoted signed int could not hold 0x80 <<
    // 24.
    return uint32(p[0]) | uint32(p[1]) << 8 | uint32(p[2]) << 16 | uint32(p[3]) << 24;
}

void StoreUint32(std::string* out, uint32 value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out->push_back(char((value >> shift) & 0xff));
}

// A text array holds its text and a terminating zero somewhere inside.
bool Terminated(const unsigned char* p, size_t size)
{
    // The search stops at `size`, so an array with no zero is reported without reading past its
    // end.
    return std::memchr(p, 0, size) != nullptr;
}

} // namespace

status_t decode_version_info(const void* data, size_t size, version_kind kind, version_info* info)
{
    if (data == nullptr || info == nullptr
        || (kind != B_APP_VERSION_KIND && kind != B_SYSTEM_VERSION_KIND))
        return B_BAD_VALUE;
    constexpr size_t kRecord = kivel::platform::kVersionRecordSize;
    // The kind serves as the record's index, so a kind of value 1 starts one whole record in.
    // Bytes after the wanted record are accepted.
    const size_t start = size_t(kind) * kRecord;
    if (size < start + kRecord)
        return B_BAD_DATA;

    const auto* p = static_cast<const unsigned char*>(data) + start;
    // The five 4-byte numbers take up the first 20 bytes.
    const unsigned char* shortInfo = p + 20;
    const unsigned char* longInfo = shortInfo + sizeof(info->short_info);
    if (!Terminated(shortInfo, sizeof(info->short_info))
        || !Terminated(longInfo, sizeof(info->long_info)))
        return B_BAD_DATA;

    // Every check has passed by here, so a failed call leaves `info` as it was.
    version_info decoded;
    decoded.major = LoadUint32(p);
    decoded.middle = LoadUint32(p + 4);
    decoded.minor = LoadUint32(p + 8);
    decoded.variety = LoadUint32(p + 12);
    decoded.internal = LoadUint32(p + 16);
    std::memcpy(decoded.short_info, shortInfo, sizeof(decoded.short_info));
    std::memcpy(decoded.long_info, longInfo, sizeof(decoded.long_info));
    *info = decoded;
    return B_OK;
}

status_t decode_app_flags(const void* data, size_t size, uint32* flags)
{
    if (data == nullptr || flags == nullptr)
        return B_BAD_VALUE;
    // The size must match exactly; longer data is refused too, unlike in decode_version_info.
    if (size != sizeof(uint32))
        return B_BAD_DATA;
    *flags = LoadUint32(static_cast<const unsigned char*>(data));
    return B_OK;
}

namespace kivel::platform {

// Writes the numbers and texts in the order decode_version_info reads them, so the two must change
// together.
std::string EncodeVersionRecord(const version_info& info)
{
    std::string out;
    out.reserve(kVersionRecordSize);
    StoreUint32(&out, info.major);
    StoreUint32(&out, info.middle);
    StoreUint32(&out, info.minor);
    StoreUint32(&out, info.variety);
    StoreUint32(&out, info.internal);
    // strnlen: a text that fills its whole array is cut so the stored form keeps its zero.
    std::string shortInfo(info.short_info, strnlen(info.short_info, sizeof(info.short_info) - 1));
    std::string longInfo(info.long_info, strnlen(info.long_info, sizeof(info.long_info) - 1));
    // Zeros fill the array to its fixed size, and at least one always fits because the text was
    // cut to one byte less.
    shortInfo.resize(sizeof(info.short_info), '\0');
    longInfo.resize(sizeof(info.long_info), '\0');
    out += shortInfo;
    out += longInfo;
    return out;
}

} // namespace kivel::platform
