// Writing and parsing the flattened form described in MessageFormat.h.
//
// Parsing is the kit's front door for bytes from outside (sockets, files, resources), so every
// read is checked against the bytes left, and every count against both the bytes left and its
// named limit, before anything is allocated for it.
#include "message/MessageFormat.h"

#include <array>
#include <bit>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "message/MessageData.h"

namespace kivel::platform {

// Items are kept as the host's bytes and written out as they are.
static_assert(std::endian::native == std::endian::little,
              "the flattened message format stores values as little-endian host bytes");

namespace {

// The least a field can take: an empty name, type, flags, a count and one empty item's length.
constexpr size_t kMinFieldSize = 1 + 4 + 1 + 4 + 4;

void PutU32(char*& p, uint32 value)
{
    std::memcpy(p, &value, 4);
    p += 4;
}

void PutBytes(char*& p, const void* data, size_t size)
{
    std::memcpy(p, data, size);
    p += size;
}

class Reader {
public:
    Reader(const char* data, size_t size) : fData(data), fLeft(size) {}

    size_t Left() const { return fLeft; }

    bool Take(size_t size, const char** data)
    {
        if (size > fLeft)
            return false;
        *data = fData;
        fData += size;
        fLeft -= size;
        return true;
    }

    bool U8(uint8* value)
    {
        if (fLeft < 1)
            return false;
        *value = static_cast<uint8>(*fData);
        fData += 1;
        fLeft -= 1;
        return true;
    }

    bool U32(uint32* value)
    {
        if (fLeft < 4)
            return false;
        std::memcpy(value, fData, 4);
        fData += 4;
        fLeft -= 4;
        return true;
    }

private:
    const char* fData;
    size_t fLeft;
};

// Field names seen so far in one message. Most messages have a handful of fields, which a
// linear scan over a small array beats; a message with many fields gets a hash set, so that a
// crafted message with thousands of fields costs no quadratic time.
class NameSet {
public:
    explicit NameSet(uint32 expected) : fHashed(expected > kInline)
    {
        if (fHashed)
            fSet.reserve(expected);
    }

    // False when the name was there already.
    bool Insert(std::string_view name)
    {
        if (fHashed)
            return fSet.insert(name).second;
        for (size_t i = 0; i < fCount; i++) {
            if (fInline[i] == name)
                return false;
        }
        fInline[fCount++] = name;
        return true;
    }

private:
    static constexpr uint32 kInline = 16;
    bool fHashed;
    size_t fCount = 0;
    std::array<std::string_view, kInline> fInline;
    std::unordered_set<std::string_view> fSet;
};

// Whether a value of `itemSize` bytes in a message of `size` bytes refers to the message's bytes
// rather than copy them: always in a small message; in a large one only when it is a fair part
// of it, so that a small value kept alone (in a copy, or after the large ones were removed)
// never keeps megabytes alive.
bool SharesWell(size_t itemSize, size_t size)
{
    constexpr size_t kSmallMessage = 64 * 1024;
    return size <= kSmallMessage || itemSize >= size / 8;
}

// Parses one flattened message at nesting depth `depth`. With `fields` null it only checks;
// else its values refer to the bytes inside `owner` when it is given, or are copies. Bytes
// that were checked whole already (`checked`) have their values' contents, nested messages
// above all, not checked again.
status_t Parse(const char* data, size_t size, int32 depth, uint32* what,
               std::vector<MessageField>* fields, const SharedBytes* owner = nullptr,
               bool checked = false)
{
    if (size < sizeof(kMessageMagic) || std::memcmp(data, kMessageMagic, sizeof(kMessageMagic)))
        return B_NOT_A_MESSAGE;
    if (size > B_MESSAGE_MAX_FLATTENED_SIZE || depth > B_MESSAGE_MAX_DEPTH)
        return B_BAD_DATA;

    Reader in(data + sizeof(kMessageMagic), size - sizeof(kMessageMagic));
    uint8 version;
    uint32 fieldCount;
    if (!in.U8(&version) || version != kMessageFormatVersion || !in.U32(what)
        || !in.U32(&fieldCount))
        return B_BAD_DATA;
    if (fieldCount > uint32(B_MESSAGE_MAX_FIELDS) || fieldCount > in.Left() / kMinFieldSize)
        return B_BAD_DATA;
    if (fields != nullptr)
        fields->reserve(fieldCount);

    NameSet names(fieldCount);
    uint32 totalItems = 0;
    for (uint32 f = 0; f < fieldCount; f++) {
        uint8 nameLength, flags;
        const char* name;
        uint32 type, itemCount;
        if (!in.U8(&nameLength) || !in.Take(nameLength, &name) || !in.U32(&type)
            || !in.U8(&flags) || !in.U32(&itemCount))
            return B_BAD_DATA;
        // A NUL in a name would hide the field from every lookup by C string.
        if (std::memchr(name, 0, nameLength) != nullptr
            || !names.Insert(std::string_view(name, nameLength)))
            return B_BAD_DATA;
        // Items are limited per message, not per field: each costs a little memory beyond its
        // bytes, so one limit for the whole keeps a parse's memory in proportion to its input.
        if (type == B_ANY_TYPE || (flags & ~kFieldFixedSize) != 0 || itemCount == 0
            || itemCount > uint32(B_MESSAGE_MAX_ITEMS) - totalItems)
            return B_BAD_DATA;
        totalItems += itemCount;

        const bool fixed = (flags & kFieldFixedSize) != 0;
        uint32 itemSize = 0;
        if (fixed) {
            if (!in.U32(&itemSize) || itemSize == 0
                || uint64(itemSize) * itemCount > in.Left())
                return B_BAD_DATA;
        } else if (uint64(itemCount) * 4 > in.Left()) {
            return B_BAD_DATA;
        }

        MessageField* field = nullptr;
        if (fields != nullptr) {
            field = &fields->emplace_back();
            field->name.assign(name, nameLength);
            field->type = type;
            field->fixedSize = fixed;
            field->items.reserve(itemCount);
        }
        for (uint32 i = 0; i < itemCount; i++) {
            const char* item;
            if ((!fixed && !in.U32(&itemSize)) || !in.Take(itemSize, &item))
                return B_BAD_DATA;
            if (!checked) {
                if (status_t status = CheckItem(type, item, itemSize, depth); status != B_OK)
                    return status;
            }
            if (field != nullptr) {
                if (owner != nullptr && SharesWell(itemSize, size))
                    field->items.emplace_back(*owner, item, itemSize);
                else
                    field->items.emplace_back(item, itemSize);
                field->bytes += itemSize;
            }
        }
    }
    return in.Left() == 0 ? B_OK : B_BAD_DATA;
}

} // namespace

status_t FindFlatItem(const char* flat, size_t flatSize, std::string_view name, type_code type, int32 index,
                      FlatItem* item)
{
    // The bytes were checked whole as they came in: this walks them, and looks at the bounds
    // only so that it could never read past them.
    Reader in(flat, flatSize);
    const char* skipped;
    uint32 what, fieldCount;
    uint8 version;
    if (!in.Take(sizeof(kMessageMagic), &skipped) || !in.U8(&version) || !in.U32(&what) || !in.U32(&fieldCount))
        return B_BAD_DATA;
    for (uint32 f = 0; f < fieldCount; f++) {
        uint8 nameLength, flags;
        const char* fieldName;
        uint32 fieldType, itemCount;
        if (!in.U8(&nameLength) || !in.Take(nameLength, &fieldName) || !in.U32(&fieldType) || !in.U8(&flags)
            || !in.U32(&itemCount))
            return B_BAD_DATA;
        const bool fixed = (flags & kFieldFixedSize) != 0;
        uint32 itemSize = 0;
        if (fixed && !in.U32(&itemSize))
            return B_BAD_DATA;
        const bool wanted = std::string_view(fieldName, nameLength) == name;
        if (wanted) {
            if (type != B_ANY_TYPE && type != fieldType)
                return B_BAD_TYPE;
            if (index < 0 || uint32(index) >= itemCount)
                return B_BAD_INDEX;
        }
        if (fixed && !wanted) {
            if (!in.Take(uint64(itemSize) * itemCount, &skipped))
                return B_BAD_DATA;
            continue;
        }
        for (uint32 i = 0; i < itemCount; i++) {
            const char* bytes;
            if ((!fixed && !in.U32(&itemSize)) || !in.Take(itemSize, &bytes))
                return B_BAD_DATA;
            if (wanted && i == uint32(index)) {
                item->data = bytes;
                item->size = itemSize;
                item->lendable = SharesWell(itemSize, flatSize);
                item->shared = itemSize > ItemBytes::kInline && item->lendable;
                return B_OK;
            }
        }
    }
    return B_NAME_NOT_FOUND;
}

ssize_t FixedItemSize(type_code type)
{
    switch (type) {
    case B_BOOL_TYPE:
    case B_CHAR_TYPE:
    case B_INT8_TYPE:
    case B_UINT8_TYPE:
        return 1;
    case B_INT16_TYPE:
    case B_UINT16_TYPE:
        return 2;
    case B_INT32_TYPE:
    case B_UINT32_TYPE:
    case B_FLOAT_TYPE:
        return 4;
    case B_INT64_TYPE:
    case B_UINT64_TYPE:
    case B_DOUBLE_TYPE:
    case B_OFF_T_TYPE:
        return 8;
    case B_MESSENGER_TYPE:
        return kMessengerItemSize;
    default:
        return -1;
    }
}

status_t CheckItem(type_code type, const char* data, size_t size, int32 depth)
{
    const ssize_t fixed = FixedItemSize(type);
    if (fixed >= 0)
        return size == size_t(fixed) ? B_OK : B_BAD_DATA;
    switch (type) {
    case B_STRING_TYPE:
        return size > 0 && data[size - 1] == '\0' ? B_OK : B_BAD_DATA;
    case B_MESSAGE_TYPE:
        return ValidateFlattened(data, size, depth + 1) == B_OK ? B_OK : B_BAD_DATA;
    default:
        return B_OK;
    }
}

status_t ValidateFlattened(const char* data, size_t size, int32 depth)
{
    if (data == nullptr)
        return B_BAD_VALUE;
    uint32 what;
    return Parse(data, size, depth, &what, nullptr);
}

namespace {

// The `what` written in a flattened message (its bytes checked already).
uint32 WhatIn(const char* flat)
{
    uint32 what;
    std::memcpy(&what, flat + sizeof(kMessageMagic) + 1, sizeof what);
    return what;
}

} // namespace

void AdoptFlattened(const SharedBytes& owner, const char* data, size_t size, BMessage& into)
{
    MessageData& target = MessageAccess::Data(into);
    SharedBytes kept = owner; // `owner` may be what `into` holds now
    target.fields.clear();
    target.source = std::move(kept);
    target.flat = data;
    target.flatSize = size;
    target.lazy = true;
    into.what = WhatIn(data);
}

status_t ParseFlattened(const SharedBytes& owner, const char* data, size_t size, BMessage& into)
{
    if (data == nullptr)
        return B_BAD_VALUE;
    uint32 what;
    if (status_t status = Parse(data, size, 1, &what, nullptr); status != B_OK)
        return status;
    AdoptFlattened(owner, data, size, into);
    return B_OK;
}

status_t ParseFlattened(const char* data, size_t size, BMessage& into)
{
    if (data == nullptr)
        return B_BAD_VALUE;
    uint32 what;
    if (status_t status = Parse(data, size, 1, &what, nullptr); status != B_OK)
        return status;
    std::shared_ptr<char[]> copy = NewBytes(size);
    std::memcpy(copy.get(), data, size);
    const char* bytes = copy.get();
    AdoptFlattened(std::move(copy), bytes, size, into);
    return B_OK;
}

const std::vector<MessageField>& MessageAccess::Fields(const BMessage& message)
{
    MessageData& data = *message.fData; // building them changes no content
    if (data.lazy) {
        std::vector<MessageField> fields;
        uint32 what;
        // Checked when the bytes came in: this cannot fail, and leaves nothing half built if
        // it ever did.
        if (Parse(data.flat, data.flatSize, 1, &what, &fields, &data.source, true) == B_OK)
            data.fields.swap(fields);
        data.lazy = false;
    }
    return data.fields;
}

std::vector<MessageField>& MessageAccess::MutableFields(BMessage& message)
{
    Fields(message);
    MessageData& data = *message.fData;
    data.flat = nullptr;
    data.flatSize = 0;
    data.source.reset();
    return data.fields;
}

void MessageAccess::CopyContent(const BMessage& from, BMessage& into)
{
    const MessageData& source = *from.fData;
    MessageData& target = *into.fData;
    if (&source == &target)
        return;
    if (source.lazy)
        target.fields.clear();
    else
        target.fields = source.fields;
    target.source = source.source;
    target.flat = source.flat;
    target.flatSize = source.flatSize;
    target.lazy = source.lazy;
}

size_t FieldFlattenedSize(const MessageField& field)
{
    size_t size = 1 + field.name.size() + 4 + 1 + 4;
    // Summing the items rather than trusting a count keeps the size exact even for a field
    // someone filled by hand, so a buffer of this size always holds what WriteFlattened writes.
    for (const ItemBytes& item : field.items)
        size += item.size();
    if (field.fixedSize)
        size += 4;
    else
        size += 4 * field.items.size();
    return size;
}

size_t FlattenedSize(const BMessage& message)
{
    const MessageData& data = MessageAccess::Data(message);
    if (data.flat != nullptr)
        return data.flatSize;
    size_t size = kMessageHeaderSize;
    for (const MessageField& field : data.fields)
        size += FieldFlattenedSize(field);
    return size;
}

void WriteFlattened(const BMessage& message, char* p)
{
    const MessageData& data = MessageAccess::Data(message);
    if (data.flat != nullptr) {
        std::memcpy(p, data.flat, data.flatSize);
        std::memcpy(p + sizeof(kMessageMagic) + 1, &message.what, sizeof message.what);
        return;
    }
    const std::vector<MessageField>& fields = data.fields;
    PutBytes(p, kMessageMagic, sizeof(kMessageMagic));
    *p++ = char(kMessageFormatVersion);
    PutU32(p, message.what);
    PutU32(p, uint32(fields.size()));
    for (const MessageField& field : fields) {
        *p++ = char(uint8(field.name.size()));
        PutBytes(p, field.name.data(), field.name.size());
        PutU32(p, field.type);
        *p++ = char(field.fixedSize ? kFieldFixedSize : 0);
        PutU32(p, uint32(field.items.size()));
        if (field.fixedSize)
            PutU32(p, field.items.empty() ? 0 : uint32(field.items.front().size()));
        for (const ItemBytes& item : field.items) {
            if (!field.fixedSize)
                PutU32(p, uint32(item.size()));
            PutBytes(p, item.data(), item.size());
        }
    }
}

ItemBytes FlattenedItem(const BMessage& message)
{
    const MessageData& data = MessageAccess::Data(message);
    if (data.flat != nullptr && WhatIn(data.flat) == message.what)
        return ItemBytes(data.source, data.flat, data.flatSize);
    size_t size = FlattenedSize(message);
    std::shared_ptr<char[]> bytes = NewBytes(size);
    WriteFlattened(message, bytes.get());
    const char* at = bytes.get();
    return ItemBytes(SharedBytes(std::move(bytes)), at, size);
}

void AppendFlattened(const BMessage& message, std::string& out)
{
    const size_t start = out.size();
    out.resize(start + FlattenedSize(message));
    WriteFlattened(message, out.data() + start);
}

void AppendFlattened(const BMessage& message, FrameParts& out)
{
    const MessageData& data = MessageAccess::Data(message);
    constexpr size_t kWhatAt = sizeof(kMessageMagic) + 1;
    if (data.flat != nullptr) {
        if (WhatIn(data.flat) == message.what) {
            out.AppendShared(data.source, data.flat, data.flatSize);
        } else {
            out.AppendCopy(data.flat, kWhatAt);
            out.AppendCopy(reinterpret_cast<const char*>(&message.what), sizeof message.what);
            out.AppendShared(data.source, data.flat + kWhatAt + 4, data.flatSize - kWhatAt - 4);
        }
        return;
    }
    const std::vector<MessageField>& fields = data.fields;
    char* p = out.Grow(kMessageHeaderSize);
    PutBytes(p, kMessageMagic, sizeof(kMessageMagic));
    *p++ = char(kMessageFormatVersion);
    PutU32(p, message.what);
    PutU32(p, uint32(fields.size()));
    for (const MessageField& field : fields) {
        p = out.Grow(1 + field.name.size() + 4 + 1 + 4 + (field.fixedSize ? 4 : 0));
        *p++ = char(uint8(field.name.size()));
        PutBytes(p, field.name.data(), field.name.size());
        PutU32(p, field.type);
        *p++ = char(field.fixedSize ? kFieldFixedSize : 0);
        PutU32(p, uint32(field.items.size()));
        if (field.fixedSize)
            PutU32(p, field.items.empty() ? 0 : uint32(field.items.front().size()));
        for (const ItemBytes& item : field.items) {
            if (!field.fixedSize) {
                p = out.Grow(4);
                PutU32(p, uint32(item.size()));
            }
            out.AppendShared(item.Owner(), item.data(), item.size());
        }
    }
}

} // namespace kivel::platform
