// Reading and writing the resource container; the layout is described in ResourceContainer.h.
#include "ResourceContainer.h"

#include <cstring>
#include <set>
#include <utility>

namespace kivel::platform {
namespace {

// Reads little-endian integers from a byte range, refusing to step past its end. Every read
// reports failure instead of trusting a length it was given.
class Reader {
public:
    // The reader holds a view, not a copy, so the bytes must outlive it and every view that Bytes
    // hands out.
    explicit Reader(std::string_view bytes) : fBytes(bytes) {}

    // Cannot wrap: fPos moves only after a read has checked that enough bytes are left, so it
    // never passes the end.
    size_t Left() const { return fBytes.size() - fPos; }
    size_t Position() const { return fPos; }

    bool Uint16(uint16* value)
    {
        if (Left() < 2)
            return false;
        *value = uint16(Byte(0) | Byte(1) << 8);
        fPos += 2;
        return true;
    }

    bool Uint32(uint32* value)
    {
        if (Left() < 4)
            return false;
        *value = uint32(Byte(0)) | uint32(Byte(1)) << 8 | uint32(Byte(2)) << 16
            | uint32(Byte(3)) << 24;
        fPos += 4;
        return true;
    }

    bool Bytes(size_t length, std::string_view* out)
    {
        // Compares with what is left instead of adding length to fPos, so a huge length taken from
        // the file cannot overflow the sum. On failure neither the position nor the output
        // changes.
        if (Left() < length)
            return false;
        *out = fBytes.substr(fPos, length);
        fPos += length;
        return true;
    }

private:
    // Goes through uint8 because char may be signed: a byte 0xFF would otherwise widen to
    // 0xFFFFFFFF and overwrite the other bytes when they are combined. There is no bounds check
    // here; callers test Left() first.
    uint32 Byte(size_t at) const { return uint8(fBytes[fPos + at]); }

    std::string_view fBytes;
    size_t fPos = 0;
};

void PutUint16(std::string* out, uint16 value)
{
    out->push_back(char(value & 0xff));
    out->push_back(char(value >> 8));
}

void PutUint32(std::string* out, uint32 value)
{
    // Lowest byte first: 0x01020304 is written as 04 03 02 01.
    for (int shift = 0; shift < 32; shift += 8)
        out->push_back(char((value >> shift) & 0xff));
}

bool AllZero(std::string_view bytes)
{
    // An empty range counts as zero, which is the case of a container without padding.
    for (char c : bytes) {
        if (c != 0)
            return false;
    }
    return true;
}

} // namespace

bool LooksLikeContainer(std::string_view bytes)
{
    return bytes.size() >= sizeof(kContainerMagic)
        && std::memcmp(bytes.data(), kContainerMagic, sizeof(kContainerMagic)) == 0;
}

status_t ParseContainer(std::string_view bytes, std::vector<ResourceItem>* out)
{
    if (out == nullptr)
        return B_BAD_VALUE;
    if (!LooksLikeContainer(bytes))
        return B_BAD_TYPE;

    Reader header(bytes.substr(sizeof(kContainerMagic)));
    uint16 version = 0;
    uint16 reserved = 0;
    uint32 totalSize = 0;
    uint32 count = 0;
    if (!header.Uint16(&version))
        return B_BAD_DATA;
    // Checked before the remaining header fields are read, so an unknown version gives
    // B_UNSUPPORTED whatever follows it.
    if (version != kContainerVersion)
        return B_UNSUPPORTED;
    if (!header.Uint16(&reserved) || !header.Uint32(&totalSize) || !header.Uint32(&count))
        return B_BAD_DATA;
    // These bounds carry the code below: totalSize within bytes keeps both substr calls from
    // throwing, and totalSize of at least the header size keeps the subtractions from wrapping.
    if (reserved != 0 || totalSize < kContainerHeaderSize || totalSize > bytes.size()
        || totalSize > kMaxContainerSize || count > kMaxResourceCount)
        return B_BAD_DATA;
    if (!AllZero(bytes.substr(totalSize)))
        return B_BAD_DATA;

    // Each resource takes at least 14 bytes, so a count the bytes cannot hold is refused before
    // anything is reserved for it.
    constexpr size_t kMinimumEntrySize = 4 + 4 + 2 + 4;
    // For example, a total size of 44 leaves 28 bytes after the header, room for at most 2
    // entries, so a count of 3 is refused.
    if (count > (totalSize - kContainerHeaderSize) / kMinimumEntrySize)
        return B_BAD_DATA;

    // Ends at totalSize, not at the end of bytes, so no entry can reach into the padding.
    Reader reader(bytes.substr(kContainerHeaderSize, totalSize - kContainerHeaderSize));
    std::vector<ResourceItem> items;
    items.reserve(count);
    std::set<std::pair<type_code, int32>> seen;
    for (uint32 i = 0; i < count; i++) {
        ResourceItem item;
        uint32 type = 0;
        uint32 id = 0;
        uint16 nameLength = 0;
        uint32 dataLength = 0;
        std::string_view name;
        std::string_view data;
        // The operands run left to right in stream order, so this one condition both walks the
        // entry and checks it.
        if (!reader.Uint32(&type) || !reader.Uint32(&id) || !reader.Uint16(&nameLength)
            || nameLength > kMaxResourceNameLength || !reader.Bytes(nameLength, &name)
            || name.find('\0') != std::string_view::npos || !reader.Uint32(&dataLength)
            || !reader.Bytes(dataLength, &data))
            return B_BAD_DATA;
        item.type = type;
        // Ids travel as unsigned; the cast brings negative ones back, 0xFFFFFFFF becoming -1.
        item.id = int32(id);
        if (!seen.emplace(item.type, item.id).second)
            return B_BAD_DATA;
        item.name.assign(name);
        item.data.assign(data);
        items.push_back(std::move(item));
    }
    // The total size is the end of the last resource, not a bound on it.
    if (reader.Left() != 0)
        return B_BAD_DATA;

    *out = std::move(items);
    return B_OK;
}

status_t BuildContainer(const std::vector<ResourceItem>& items, std::string* out)
{
    if (out == nullptr || items.size() > kMaxResourceCount)
        return B_BAD_VALUE;

    // The length is passed because the magic has no terminating zero.
    std::string bytes(kContainerMagic, sizeof(kContainerMagic));
    PutUint16(&bytes, kContainerVersion);
    PutUint16(&bytes, 0);
    PutUint32(&bytes, 0); // total size, filled in below
    PutUint32(&bytes, uint32(items.size()));

    std::set<std::pair<type_code, int32>> seen;
    for (const ResourceItem& item : items) {
        if (item.name.size() > kMaxResourceNameLength
            || item.name.find('\0') != std::string::npos
            || item.data.size() > kMaxContainerSize || !seen.emplace(item.type, item.id).second)
            return B_BAD_VALUE;
        PutUint32(&bytes, item.type);
        PutUint32(&bytes, uint32(item.id));
        PutUint16(&bytes, uint16(item.name.size()));
        bytes += item.name;
        PutUint32(&bytes, uint32(item.data.size()));
        bytes += item.data;
        // Tested after each item, so the uint32 cast of the final size below cannot lose bits.
        if (bytes.size() > kMaxContainerSize)
            return B_BAD_VALUE;
    }

    std::string size;
    PutUint32(&size, uint32(bytes.size()));
    // Offset 8 follows the magic (4), version (2) and reserved field (2). Four bytes replace four,
    // so nothing after them moves.
    bytes.replace(8, 4, size);
    *out = std::move(bytes);
    return B_OK;
}

} // namespace kivel::platform
