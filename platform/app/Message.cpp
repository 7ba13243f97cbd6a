// BMessage's fields: adding, finding, replacing and removing values, and the flattened form's
// public entries. Delivery and replies live in MessageDelivery.cpp, the dump in MessagePrint.cpp.
//
// Every value that enters a message passes the checks of the flattened form (MessageFormat.h),
// so whatever a message holds can be flattened, sent and parsed on the other side.
#include "Message.h"

#include <cstring>
#include <string_view>

#include "MessageData.h"
#include "MessageFormat.h"
#include "MessengerAccess.h"

using kivel::platform::MessageAccess;
using kivel::platform::MessageData;
using kivel::platform::MessageField;
namespace kp = kivel::platform;

namespace {

// On success `out` views the caller's own characters, so it lasts only as long as `name` does;
// code that keeps a name copies it with `assign`. An empty name passes with length 0.
status_t CheckName(const char* name, std::string_view* out)
{
    if (name == nullptr)
        return B_BAD_VALUE;
    // Bounded scan: a name that never ends must not be read past the limit.
    const size_t length = strnlen(name, B_MESSAGE_MAX_NAME_LENGTH + 1);
    // The scan stops one character past the limit, which tells a name of exactly the limit
    // (accepted) from a longer one (refused).
    if (length > B_MESSAGE_MAX_NAME_LENGTH)
        return B_BAD_VALUE;
    *out = std::string_view(name, length);
    return B_OK;
}

// A linear search for the first field of that name, or null. The return type follows the constness
// of `fields`, so readers get a const field and writers a mutable one. The pointer aims into the
// container: adding or erasing a field may leave it dangling.
template <typename Fields>
auto Lookup(Fields& fields, std::string_view name) -> decltype(&fields.front())
{
    for (auto& field : fields) {
        if (field.name == name)
            return &field;
    }
    return nullptr;
}

// B_ANY_TYPE is a wildcard on the wanted side, for lookups. Adding and replacing compare types
// exactly instead.
bool TypeMatches(type_code wanted, type_code actual)
{
    return wanted == B_ANY_TYPE || wanted == actual;
}

// The item at `index` of the field `name` holding `type` (or any type for B_ANY_TYPE).
status_t FindItem(const MessageData& data, const char* name, type_code type, int32 index,
                  const std::string** item)
{
    // The checks run name, type, index, so a wrong type is reported as B_BAD_TYPE even when the
    // index is bad too. `*item` is set only on B_OK and points into the message, not to a copy.
    std::string_view key;
    if (status_t status = CheckName(name, &key); status != B_OK)
        return status;
    const MessageField* field = Lookup(data.fields, key);
    if (field == nullptr)
        return B_NAME_NOT_FOUND;
    if (!TypeMatches(type, field->type))
        return B_BAD_TYPE;
    if (index < 0 || size_t(index) >= field->items.size())
        return B_BAD_INDEX;
    *item = &field->items[size_t(index)];
    return B_OK;
}

// What a message amounts to at the moment Measure runs; AddItem holds both numbers against the
// message's limits.
struct Totals {
    size_t size;  // flattened bytes
    size_t items; // values in all fields
};

// Walks the fields but not their values, since each field keeps the sum of its value sizes in
// `bytes`. Whatever adds, replaces or removes a value must keep that sum right, or the size limit
// is checked against a wrong total.
Totals Measure(const MessageData& data)
{
    Totals totals{kp::kMessageHeaderSize, 0};
    for (const MessageField& field : data.fields) {
        // A fixed-size field named "count" with two 4-byte values takes 1 + 5 + 4 + 1 + 4 + 8 = 23
        // bytes here and 4 more below, 27 in all. Were it not fixed-size, the line below would add
        // 4 for each value, giving 31.
        totals.size += 1 + field.name.size() + 4 + 1 + 4 + field.bytes;
        totals.size += field.fixedSize ? 4 : 4 * field.items.size();
        totals.items += field.items.size();
    }
    return totals;
}

// Whether a message of `current` flattened bytes may grow by `growth` within its size limit.
bool Fits(size_t current, size_t growth)
{
    // Compares by subtraction because `current + growth` could wrap around. The first test keeps
    // the subtraction itself from wrapping. With a limit of 100 and 90 in use, a growth of 10 fits
    // (90 <= 90) and 11 does not (90 <= 89 fails).
    return growth <= B_MESSAGE_MAX_FLATTENED_SIZE
           && current <= B_MESSAGE_MAX_FLATTENED_SIZE - growth;
}

// Checks an item as it would stand in a top-level message. A nested message is so checked
// one level down, which keeps every message built here within the depth limit.
status_t CheckValue(type_code type, const char* bytes, size_t size)
{
    // Whatever the reason for a refusal, the callers see the single status B_BAD_VALUE.
    return kp::CheckItem(type, bytes, size, 1) == B_OK ? B_OK : B_BAD_VALUE;
}

// Appends one value, creating the field when the name is new. Every check comes before the first
// change, so a refused value leaves the message as it was, with no empty field behind.
status_t AddItem(MessageData& data, std::string_view name, type_code type, const char* bytes,
                 size_t size, bool isFixedSize, int32 count)
{
    // The wildcard of the lookups cannot be the type of a stored value.
    if (type == B_ANY_TYPE)
        return B_BAD_TYPE;
    MessageField* field = Lookup(data.fields, name);
    if (field != nullptr) {
        if (field->type != type)
            return B_BAD_TYPE;
        // The first value of a fixed-size field sets the size for all later ones: after a 4-byte
        // value, an 8-byte one is refused.
        if (field->fixedSize && !field->items.empty() && field->items.front().size() != size)
            return B_BAD_VALUE;
    } else {
        // An empty value cannot start a fixed-size field. Since later values must match the first
        // in size, such a field gets no empty value through here at all.
        if (isFixedSize && size == 0)
            return B_BAD_VALUE;
        // The limit on fields matters only for a new name; a message with the full number of
        // fields still takes more values into those it has.
        if (data.fields.size() >= size_t(B_MESSAGE_MAX_FIELDS))
            return B_NO_MEMORY;
    }
    // An existing field keeps the kind it was created with: `isFixedSize` counts only for the
    // first value.
    const bool fixed = field != nullptr ? field->fixedSize : isFixedSize;
    // The growth must mirror the sums in Measure. A first 4-byte value in a new fixed-size field
    // "count" adds 4 + (1 + 5 + 4 + 1 + 4 + 4) = 23 bytes, and a second one just 4. In a field
    // that is not fixed-size, a further 4-byte value adds 8.
    size_t growth = size + (fixed ? 0 : 4);
    if (field == nullptr)
        growth += 1 + name.size() + 4 + 1 + 4 + (fixed ? 4 : 0);
    const Totals totals = Measure(data);
    // The item limit is for the whole message, counted over all its fields, not for each field.
    if (totals.items >= size_t(B_MESSAGE_MAX_ITEMS) || !Fits(totals.size, growth))
        return B_NO_MEMORY;
    // The last check, and the only one that looks at the content of the value; from here on the
    // message changes.
    if (status_t status = CheckValue(type, bytes, size); status != B_OK)
        return status;

    if (field == nullptr) {
        // Growing the container may move the other fields, so names and data pointers handed out
        // earlier by GetInfo or the Find methods must not be used after an add.
        field = &data.fields.emplace_back();
        field->name.assign(name);
        field->type = type;
        field->fixedSize = isFixedSize;
        field->items.reserve(size_t(count));
    }
    field->items.emplace_back(bytes, size);
    // Keeps the sum that Measure relies on in step with the values.
    field->bytes += size;
    return B_OK;
}

// Overwrites a value that exists; it creates no field and appends nothing. The type must be the
// field's own, so B_ANY_TYPE does not work as a wildcard here. As in AddItem, all checks precede
// the change.
status_t ReplaceItem(MessageData& data, const char* name, type_code type, int32 index,
                     const char* bytes, size_t size)
{
    std::string_view key;
    if (status_t status = CheckName(name, &key); status != B_OK)
        return status;
    if (bytes == nullptr)
        return B_BAD_VALUE;
    MessageField* field = Lookup(data.fields, key);
    if (field == nullptr)
        return B_NAME_NOT_FOUND;
    if (field->type != type)
        return B_BAD_TYPE;
    if (index < 0 || size_t(index) >= field->items.size())
        return B_BAD_INDEX;
    std::string& item = field->items[size_t(index)];
    // A fixed-size field refuses another size even when this is its only value, because its size
    // was set when it was created.
    if (field->fixedSize && item.size() != size)
        return B_BAD_VALUE;
    // The number of values stays the same, so only the difference in length counts: putting 10
    // bytes in place of 3 needs room for 7. A value that shrinks or keeps its size cannot break
    // the limit and is not measured.
    if (size > item.size() && !Fits(Measure(data).size, size - item.size()))
        return B_NO_MEMORY;
    if (status_t status = CheckValue(type, bytes, size); status != B_OK)
        return status;
    // Must come before the assignment, while `item` still has its old size. With 12 bytes in the
    // field, a value going from 3 to 5 bytes gives 12 - 3 + 5 = 14.
    field->bytes = field->bytes - item.size() + size;
    item.assign(bytes, size);
    return B_OK;
}

// Copies a value of exactly `T`'s size out of the message. On any failure `*value` is left
// untouched, which FindInt32 without a status relies on.
template <typename T>
status_t FindValue(const MessageData& data, const char* name, type_code type, int32 index,
                   T* value)
{
    if (value == nullptr)
        return B_BAD_VALUE;
    const std::string* item;
    if (status_t status = FindItem(data, name, type, index, &item); status != B_OK)
        return status;
    // Keeps the copy below from reading past a shorter item, or taking just part of a longer one.
    if (item->size() != sizeof(T))
        return B_BAD_DATA;
    // A byte copy, since the item is a plain character buffer and promises no alignment for `T`.
    std::memcpy(value, item->data(), sizeof(T));
    return B_OK;
}

// The null check and flattening shared by AddMessage and ReplaceMessage. The result is a snapshot,
// made before the receiving message changes.
status_t FlattenInto(const BMessage* message, std::string& out)
{
    if (message == nullptr)
        return B_BAD_VALUE;
    kp::AppendFlattened(*message, out);
    return B_OK;
}

} // namespace

// --- Construction and copying: `what` and the fields, never the delivery state.

BMessage::BMessage() : BMessage(uint32(0)) {}

// The data is allocated at once because the other methods use `fData` without testing it.
BMessage::BMessage(uint32 command) : what(command), fData(std::make_unique<MessageData>()) {}

// The copy gets data of its own, so later changes to either message do not show in the other.
BMessage::BMessage(const BMessage& other)
    : what(other.what), fData(std::make_unique<MessageData>())
{
    fData->fields = other.fData->fields;
}

BMessage& BMessage::operator=(const BMessage& other)
{
    // The fields are copied before `what` is set, so if that copy throws, the command is still the
    // old one. Pointers obtained earlier from this message's values are no longer valid
    // afterwards.
    if (this != &other) {
        fData->fields = other.fData->fields;
        what = other.what;
    }
    return *this;
}

// --- Inspection.

status_t BMessage::GetInfo(type_code typeRequested, int32 index, char** nameFound,
                           type_code* typeFound, int32* countFound) const
{
    if (index < 0)
        return B_BAD_INDEX;
    // `index` counts only the fields that match the requested type. With fields of type int32,
    // string and int32, asking for B_INT32_TYPE at index 1 finds the third field, and B_ANY_TYPE
    // at index 1 the second.
    int32 seen = 0;
    for (MessageField& field : fData->fields) {
        if (!TypeMatches(typeRequested, field.type))
            continue;
        if (seen++ != index)
            continue;
        // The name handed out is the field's own storage: it must not be freed or written to, and
        // is good only until the message's fields change. Each of the three results may be
        // declined with null.
        if (nameFound != nullptr)
            *nameFound = field.name.data();
        if (typeFound != nullptr)
            *typeFound = field.type;
        if (countFound != nullptr)
            *countFound = int32(field.items.size());
        return B_OK;
    }
    // No field of the type at all is B_BAD_TYPE; some, but not as many as the index asks for, is
    // B_BAD_INDEX. A caller can thus step the index up from 0 until the status is not B_OK. An
    // empty message answers B_BAD_TYPE even for B_ANY_TYPE.
    return seen == 0 ? B_BAD_TYPE : B_BAD_INDEX;
}

status_t BMessage::GetInfo(const char* name, type_code* typeFound, int32* countFound) const
{
    std::string_view key;
    if (status_t status = CheckName(name, &key); status != B_OK)
        return status;
    const MessageField* field = Lookup(fData->fields, key);
    if (field == nullptr)
        return B_NAME_NOT_FOUND;
    if (typeFound != nullptr)
        *typeFound = field->type;
    if (countFound != nullptr)
        *countFound = int32(field->items.size());
    return B_OK;
}

// Differs from the overload above only in the type of the last pointer, which decides whether the
// count or the fixed-size flag is reported.
status_t BMessage::GetInfo(const char* name, type_code* typeFound, bool* fixedSize) const
{
    std::string_view key;
    if (status_t status = CheckName(name, &key); status != B_OK)
        return status;
    const MessageField* field = Lookup(fData->fields, key);
    if (field == nullptr)
        return B_NAME_NOT_FOUND;
    if (typeFound != nullptr)
        *typeFound = field->type;
    if (fixedSize != nullptr)
        *fixedSize = field->fixedSize;
    return B_OK;
}

// Counts fields, not values: a field with five values counts once. The result is the number of
// indices the first GetInfo accepts for the same type.
int32 BMessage::CountNames(type_code type) const
{
    int32 count = 0;
    for (const MessageField& field : fData->fields)
        count += TypeMatches(type, field.type) ? 1 : 0;
    return count;
}

bool BMessage::IsEmpty() const
{
    return fData->fields.empty();
}

status_t BMessage::Rename(const char* oldName, const char* newName)
{
    std::string_view from, to;
    if (status_t status = CheckName(oldName, &from); status != B_OK)
        return status;
    if (status_t status = CheckName(newName, &to); status != B_OK)
        return status;
    MessageField* field = Lookup(fData->fields, from);
    if (field == nullptr)
        return B_NAME_NOT_FOUND;
    // Without this, the search below would find the field itself and answer B_NAME_IN_USE.
    if (from == to)
        return B_OK;
    // Two fields must not share a name, because Lookup stops at the first and the second could no
    // longer be reached.
    if (Lookup(fData->fields, to) != nullptr)
        return B_NAME_IN_USE;
    field->name.assign(to);
    return B_OK;
}

// --- Flattened form.

ssize_t BMessage::FlattenedSize() const
{
    return ssize_t(kp::FlattenedSize(*this));
}

status_t BMessage::Flatten(char* buffer, ssize_t size) const
{
    // The sign is tested before the cast, which would turn a negative size into a huge one that
    // passes. A buffer larger than needed is fine; one too small is not written to.
    if (buffer == nullptr || size < 0 || size_t(size) < kp::FlattenedSize(*this))
        return B_BAD_VALUE;
    kp::WriteFlattened(*this, buffer);
    return B_OK;
}

status_t BMessage::Unflatten(const char* flatBuffer, size_t size)
{
    return kp::ParseFlattened(flatBuffer, size, *this);
}

// --- Adding.

status_t BMessage::AddData(const char* name, type_code type, const void* data, ssize_t numBytes,
                           bool isFixedSize, int32 count)
{
    std::string_view key;
    if (status_t status = CheckName(name, &key); status != B_OK)
        return status;
    // `count` only says how many values the field is expected to hold, to reserve room.
    if (data == nullptr || numBytes < 0 || count < 1 || count > B_MESSAGE_MAX_ITEMS)
        return B_BAD_VALUE;
    // The bytes are copied into the message, so the caller may free `data` on return. A length of
    // 0 gets this far and is refused only where AddItem or the type's own check refuses it.
    return AddItem(*fData, key, type, static_cast<const char*>(data), size_t(numBytes),
                   isFixedSize, count);
}

status_t BMessage::AddString(const char* name, const char* string)
{
    if (string == nullptr)
        return B_BAD_VALUE;
    // The item keeps the terminating NUL, as the platform's strings always did.
    return AddData(name, B_STRING_TYPE, string, ssize_t(std::strlen(string) + 1), false);
}

// This and the numeric methods below store the value's bytes as they lie in memory, in the
// machine's byte order, and leave the last two arguments of AddData at their defaults.
status_t BMessage::AddInt8(const char* name, int8 value)
{
    return AddData(name, B_INT8_TYPE, &value, sizeof(value));
}

status_t BMessage::AddInt16(const char* name, int16 value)
{
    return AddData(name, B_INT16_TYPE, &value, sizeof(value));
}

status_t BMessage::AddInt32(const char* name, int32 value)
{
    return AddData(name, B_INT32_TYPE, &value, sizeof(value));
}

status_t BMessage::AddInt64(const char* name, int64 value)
{
    return AddData(name, B_INT64_TYPE, &value, sizeof(value));
}

status_t BMessage::AddBool(const char* name, bool value)
{
    // Stored as one byte that is exactly 0 or 1, whatever size the compiler gives a bool.
    const uint8 byte = value ? 1 : 0;
    return AddData(name, B_BOOL_TYPE, &byte, sizeof(byte));
}

status_t BMessage::AddFloat(const char* name, float value)
{
    return AddData(name, B_FLOAT_TYPE, &value, sizeof(value));
}

status_t BMessage::AddDouble(const char* name, double value)
{
    return AddData(name, B_DOUBLE_TYPE, &value, sizeof(value));
}

// Stores a flattened snapshot: later changes to `message` do not reach the copy held here. Adding
// a message to itself works, as it is flattened before the field is added. The field is not
// fixed-size, so nested messages of different lengths can share a name.
status_t BMessage::AddMessage(const char* name, const BMessage* message)
{
    std::string flat;
    if (status_t status = FlattenInto(message, flat); status != B_OK)
        return status;
    return AddData(name, B_MESSAGE_TYPE, flat.data(), ssize_t(flat.size()), false);
}

status_t BMessage::AddMessenger(const char* name, const BMessenger& messenger)
{
    using kivel::platform::MessengerAccess;
    // Team, port, handler token, process instance (see MessageFormat.h).
    const int32 address[3] = {MessengerAccess::Team(messenger), MessengerAccess::Port(messenger),
                              MessengerAccess::Token(messenger)};
    const uint64 instance = MessengerAccess::Instance(messenger);
    char item[kp::kMessengerItemSize];
    // The three 4-byte numbers fill offsets 0 to 11 and the instance follows at 12. Copying the
    // parts one by one avoids the padding a struct could have before the 8-byte member.
    // FindMessenger reads the same layout.
    std::memcpy(item, address, sizeof(address));
    std::memcpy(item + sizeof(address), &instance, sizeof(instance));
    return AddData(name, B_MESSENGER_TYPE, item, sizeof(item));
}

// --- Removing.

status_t BMessage::RemoveData(const char* name, int32 index)
{
    std::string_view key;
    if (status_t status = CheckName(name, &key); status != B_OK)
        return status;
    auto& fields = fData->fields;
    MessageField* field = Lookup(fields, key);
    if (field == nullptr)
        return B_NAME_NOT_FOUND;
    if (index < 0 || size_t(index) >= field->items.size())
        return B_BAD_INDEX;
    // A field never stands empty: its last value takes the field with it.
    if (field->items.size() == 1) {
        // The distance from the first field turns the pointer into an iterator. `field` is no
        // longer valid after the erase.
        fields.erase(fields.begin() + (field - fields.data()));
        return B_OK;
    }
    // Subtracted while the value is still there to tell its size. The values behind it then move
    // down by one: after removing index 1 of three, the old index 2 is the new 1.
    field->bytes -= field->items[size_t(index)].size();
    field->items.erase(field->items.begin() + index);
    return B_OK;
}

// Removes the field with all its values, unlike RemoveData, which takes one value at a time.
status_t BMessage::RemoveName(const char* name)
{
    std::string_view key;
    if (status_t status = CheckName(name, &key); status != B_OK)
        return status;
    auto& fields = fData->fields;
    MessageField* field = Lookup(fields, key);
    if (field == nullptr)
        return B_NAME_NOT_FOUND;
    fields.erase(fields.begin() + (field - fields.data()));
    return B_OK;
}

// Drops the fields but leaves `what` as it is.
status_t BMessage::MakeEmpty()
{
    fData->fields.clear();
    return B_OK;
}

// --- Finding.

status_t BMessage::FindData(const char* name, type_code type, const void** data,
                            ssize_t* numBytes) const
{
    return FindData(name, type, 0, data, numBytes);
}

status_t BMessage::FindData(const char* name, type_code type, int32 index, const void** data,
                            ssize_t* numBytes) const
{
    // `data` is required, `numBytes` may be null. The pointer returned aims into the message and
    // is good only until the message changes; the caller does not own it.
    if (data == nullptr)
        return B_BAD_VALUE;
    const std::string* item;
    if (status_t status = FindItem(*fData, name, type, index, &item); status != B_OK)
        return status;
    *data = item->data();
    if (numBytes != nullptr)
        *numBytes = ssize_t(item->size());
    return B_OK;
}

status_t BMessage::FindString(const char* name, const char** string) const
{
    return FindString(name, 0, string);
}

status_t BMessage::FindString(const char* name, int32 index, const char** string) const
{
    if (string == nullptr)
        return B_BAD_VALUE;
    // The string stays the message's own: copy it to keep it beyond the next change of the
    // message.
    const std::string* item;
    if (status_t status = FindItem(*fData, name, B_STRING_TYPE, index, &item); status != B_OK)
        return status;
    *string = item->c_str();
    return B_OK;
}

// Defines two methods for each type, one for the first value and one for a given index. Strings,
// bools, messages and messengers need a conversion or hand out a pointer, and so are written out.
#define KIVEL_FIND_VALUE(Name, T, typeCode)                                                    \
    status_t BMessage::Find##Name(const char* name, T* value) const                           \
    {                                                                                          \
        return FindValue(*fData, name, typeCode, 0, value);                                    \
    }                                                                                          \
    status_t BMessage::Find##Name(const char* name, int32 index, T* value) const              \
    {                                                                                          \
        return FindValue(*fData, name, typeCode, index, value);                                \
    }

KIVEL_FIND_VALUE(Int8, int8, B_INT8_TYPE)
KIVEL_FIND_VALUE(Int16, int16, B_INT16_TYPE)
KIVEL_FIND_VALUE(Int32, int32, B_INT32_TYPE)
KIVEL_FIND_VALUE(Int64, int64, B_INT64_TYPE)
KIVEL_FIND_VALUE(Float, float, B_FLOAT_TYPE)
KIVEL_FIND_VALUE(Double, double, B_DOUBLE_TYPE)
#undef KIVEL_FIND_VALUE

status_t BMessage::FindBool(const char* name, bool* value) const
{
    return FindBool(name, 0, value);
}

status_t BMessage::FindBool(const char* name, int32 index, bool* value) const
{
    if (value == nullptr)
        return B_BAD_VALUE;
    // Read as a byte: any non-zero byte from outside is true, never an invalid bool.
    uint8 byte;
    if (status_t status = FindValue(*fData, name, B_BOOL_TYPE, index, &byte); status != B_OK)
        return status;
    *value = byte != 0;
    return B_OK;
}

status_t BMessage::FindMessage(const char* name, BMessage* message) const
{
    return FindMessage(name, 0, message);
}

// Hands out a parsed copy, so changing it leaves the stored value alone; ReplaceMessage puts a
// changed one back.
status_t BMessage::FindMessage(const char* name, int32 index, BMessage* message) const
{
    if (message == nullptr)
        return B_BAD_VALUE;
    const std::string* item;
    if (status_t status = FindItem(*fData, name, B_MESSAGE_TYPE, index, &item); status != B_OK)
        return status;
    // The parse reads the whole item before it replaces anything, so `message` may be this.
    return kp::ParseFlattened(item->data(), item->size(), *message);
}

status_t BMessage::FindMessenger(const char* name, BMessenger* messenger) const
{
    return FindMessenger(name, 0, messenger);
}

status_t BMessage::FindMessenger(const char* name, int32 index, BMessenger* messenger) const
{
    if (messenger == nullptr)
        return B_BAD_VALUE;
    const std::string* item;
    if (status_t status = FindItem(*fData, name, B_MESSENGER_TYPE, index, &item); status != B_OK)
        return status;
    int32 address[3];
    uint64 instance;
    // Must precede the copies below, which read a fixed number of bytes whatever the item holds.
    if (item->size() != kp::kMessengerItemSize)
        return B_BAD_DATA;
    std::memcpy(address, item->data(), sizeof(address));
    std::memcpy(&instance, item->data() + sizeof(address), sizeof(instance));
    *messenger = kp::MessengerAccess::Make(address[0], address[1], address[2], instance);
    return B_OK;
}

int32 BMessage::FindInt32(const char* name, int32 index) const
{
    // The status is dropped on purpose: a missing name, wrong type or bad index reads as 0. Where
    // a stored 0 must be told from no value, use the overload that returns a status, or HasInt32.
    int32 value = 0;
    FindValue(*fData, name, B_INT32_TYPE, index, &value);
    return value;
}

// --- Replacing.

status_t BMessage::ReplaceData(const char* name, type_code type, const void* data,
                               ssize_t numBytes)
{
    return ReplaceData(name, type, 0, data, numBytes);
}

status_t BMessage::ReplaceData(const char* name, type_code type, int32 index, const void* data,
                               ssize_t numBytes)
{
    // A negative length would become a huge one in the cast below.
    if (numBytes < 0)
        return B_BAD_VALUE;
    return ReplaceItem(*fData, name, type, index, static_cast<const char*>(data),
                       size_t(numBytes));
}

status_t BMessage::ReplaceString(const char* name, const char* string)
{
    return ReplaceString(name, 0, string);
}

status_t BMessage::ReplaceString(const char* name, int32 index, const char* string)
{
    if (string == nullptr)
        return B_BAD_VALUE;
    // Counts the terminating NUL, just as AddString does, so added and replaced strings have the
    // same form.
    return ReplaceItem(*fData, name, B_STRING_TYPE, index, string, std::strlen(string) + 1);
}

// Defines the plain and the indexed method for each numeric type. The address passed on is that of
// the by-value parameter, which lives until ReplaceItem has copied it.
#define KIVEL_REPLACE_VALUE(Name, T, typeCode)                                                 \
    status_t BMessage::Replace##Name(const char* name, T value)                               \
    {                                                                                          \
        return Replace##Name(name, 0, value);                                                  \
    }                                                                                          \
    status_t BMessage::Replace##Name(const char* name, int32 index, T value)                  \
    {                                                                                          \
        return ReplaceItem(*fData, name, typeCode, index, reinterpret_cast<const char*>(&value), \
                           sizeof(value));                                                     \
    }

KIVEL_REPLACE_VALUE(Int8, int8, B_INT8_TYPE)
KIVEL_REPLACE_VALUE(Int16, int16, B_INT16_TYPE)
KIVEL_REPLACE_VALUE(Int32, int32, B_INT32_TYPE)
KIVEL_REPLACE_VALUE(Int64, int64, B_INT64_TYPE)
KIVEL_REPLACE_VALUE(Float, float, B_FLOAT_TYPE)
KIVEL_REPLACE_VALUE(Double, double, B_DOUBLE_TYPE)
#undef KIVEL_REPLACE_VALUE

status_t BMessage::ReplaceBool(const char* name, bool value)
{
    return ReplaceBool(name, 0, value);
}

status_t BMessage::ReplaceBool(const char* name, int32 index, bool value)
{
    // One byte of 0 or 1, the same form AddBool stores; a fixed-size field would refuse any other
    // length.
    const char byte = value ? 1 : 0;
    return ReplaceItem(*fData, name, B_BOOL_TYPE, index, &byte, 1);
}

status_t BMessage::ReplaceMessage(const char* name, const BMessage* message)
{
    return ReplaceMessage(name, 0, message);
}

// Flattened before the old value is touched, so `message` may be this message itself. The new form
// may be longer or shorter than the old one if the field is not fixed-size, as those AddMessage
// creates are not.
status_t BMessage::ReplaceMessage(const char* name, int32 index, const BMessage* message)
{
    std::string flat;
    if (status_t status = FlattenInto(message, flat); status != B_OK)
        return status;
    return ReplaceItem(*fData, name, B_MESSAGE_TYPE, index, flat.data(), flat.size());
}

// --- Presence.

bool BMessage::HasData(const char* name, type_code type, int32 index) const
{
    const std::string* item;
    // True exactly when a lookup with these arguments would succeed, so a null or overlong name
    // and a negative index give false. B_ANY_TYPE accepts whatever type the field has. The value
    // itself is not decoded.
    return FindItem(*fData, name, type, index, &item) == B_OK;
}

// This and the methods below fix the type: a field of the same name but another type counts as
// absent.
bool BMessage::HasString(const char* name, int32 index) const
{
    return HasData(name, B_STRING_TYPE, index);
}

bool BMessage::HasInt8(const char* name, int32 index) const
{
    return HasData(name, B_INT8_TYPE, index);
}

bool BMessage::HasInt16(const char* name, int32 index) const
{
    return HasData(name, B_INT16_TYPE, index);
}

bool BMessage::HasInt32(const char* name, int32 index) const
{
    return HasData(name, B_INT32_TYPE, index);
}

bool BMessage::HasInt64(const char* name, int32 index) const
{
    return HasData(name, B_INT64_TYPE, index);
}

bool BMessage::HasBool(const char* name, int32 index) const
{
    return HasData(name, B_BOOL_TYPE, index);
}

bool BMessage::HasFloat(const char* name, int32 index) const
{
    return HasData(name, B_FLOAT_TYPE, index);
}

bool BMessage::HasDouble(const char* name, int32 index) const
{
    return HasData(name, B_DOUBLE_TYPE, index);
}

bool BMessage::HasMessage(const char* name, int32 index) const
{
    return HasData(name, B_MESSAGE_TYPE, index);
}

bool BMessage::HasMessenger(const char* name, int32 index) const
{
    return HasData(name, B_MESSENGER_TYPE, index);
}
