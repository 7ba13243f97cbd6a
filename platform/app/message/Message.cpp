// BMessage's fields: adding, finding, replacing and removing values, and the flattened form's
// public entries. Delivery and replies live in MessageDelivery.cpp, the dump in MessagePrint.cpp.
//
// Every value that enters a message passes the checks of the flattened form (MessageFormat.h),
// so whatever a message holds can be flattened, sent and parsed on the other side.
#include "Message.h"

#include <cstring>
#include <string_view>

#include "message/MessageData.h"
#include "message/MessageFormat.h"
#include "message/MessengerAddress.h"

using kivel::platform::MessageAccess;
using kivel::platform::MessageData;
using kivel::platform::ItemBytes;
using kivel::platform::MessageField;
namespace kp = kivel::platform;

namespace {

// Turns a caller's C string into a view for the lookups. The view points at the caller's own
// memory, so it must not be kept once the call ends. An empty name passes.
status_t CheckName(const char* name, std::string_view* out)
{
    if (name == nullptr)
        return B_BAD_VALUE;
    // Bounded scan: a name that never ends must not be read past the limit.
    const size_t length = strnlen(name, B_MESSAGE_MAX_NAME_LENGTH + 1);
    // The scan goes one byte past the limit to tell the two cases apart: a name of exactly the
    // limit passes, while a longer one yields limit + 1 and is refused.
    if (length > B_MESSAGE_MAX_NAME_LENGTH)
        return B_BAD_VALUE;
    *out = std::string_view(name, length);
    return B_OK;
}

// Linear search by name, null when there is none. As a template it serves const and mutable
// vectors alike, and the result is a const or mutable pointer to match. That pointer goes stale
// once the vector grows or loses a field.
template <typename Fields>
auto Lookup(Fields& fields, std::string_view name) -> decltype(&fields.front())
{
    for (auto& field : fields) {
        if (field.name == name)
            return &field;
    }
    return nullptr;
}

// B_ANY_TYPE is a wildcard only as the wanted type. Adding and replacing compare types directly
// instead, so there it matches nothing by itself.
bool TypeMatches(type_code wanted, type_code actual)
{
    return wanted == B_ANY_TYPE || wanted == actual;
}

const std::vector<MessageField>& FieldsOf(const BMessage& message)
{
    return MessageAccess::Fields(message);
}

// The way to the fields for every change below. Callers first do their checks on FieldsOf, then
// carry the position over as an index (found - fields.data()), since the pointer they hold is
// const.
std::vector<MessageField>& ChangedFields(BMessage& message)
{
    return MessageAccess::MutableFields(message);
}

// The item at `index` of the field `name` holding `type` (or any type for B_ANY_TYPE).
status_t FindItem(const BMessage& message, const char* name, type_code type, int32 index,
                  const ItemBytes** item)
{
    // The status tells how far the lookup got: bad name, no such field, wrong type, then index out
    // of range. The item is not copied: the pointer leads into the message and holds only until
    // that field changes.
    std::string_view key;
    if (status_t status = CheckName(name, &key); status != B_OK)
        return status;
    const MessageField* field = Lookup(FieldsOf(message), key);
    if (field == nullptr)
        return B_NAME_NOT_FOUND;
    if (!TypeMatches(type, field->type))
        return B_BAD_TYPE;
    if (index < 0 || size_t(index) >= field->items.size())
        return B_BAD_INDEX;
    *item = &field->items[size_t(index)];
    return B_OK;
}

// A message that still holds the bytes it came in is looked at there: building its fields for
// a look or two (a request read once, the envelope the relay daemon reads) costs an
// allocation a field. False when the message holds fields, to be looked up among them.
bool FindInBytes(const BMessage& message, const char* name, type_code type, int32 index, kp::FlatItem* item,
                 status_t* status)
{
    const MessageData& data = MessageAccess::Data(message);
    if (!data.lazy)
        return false;
    // From here on the result is true, meaning the question is settled, even by a failure such as
    // a bad name. Callers must look at `status` before they touch `item`.
    std::string_view key;
    *status = CheckName(name, &key);
    if (*status == B_OK)
        *status = kp::FindFlatItem(data.flat, data.flatSize, key, type, index, item);
    return true;
}

// The two sums that AddItem holds against the limits of a message.
struct Totals {
    size_t size;  // flattened bytes
    size_t items; // values in all fields
};

Totals Measure(const std::vector<MessageField>& fields)
{
    Totals totals{kp::kMessageHeaderSize, 0};
    for (const MessageField& field : fields) {
        // A fixed-size field named "count" with two 4-byte values comes to 1 + 5 + 4 + 1 + 4 + 8 =
        // 23 bytes here, and to 27 with the 4 bytes of the next line.
        totals.size += 1 + field.name.size() + 4 + 1 + 4 + field.bytes;
        // A fixed-size field pays 4 bytes once, any other 4 bytes for each item. The growth worked
        // out in AddItem must follow the same sums.
        totals.size += field.fixedSize ? 4 : 4 * field.items.size();
        totals.items += field.items.size();
    }
    return totals;
}

// Whether a message of `current` flattened bytes may grow by `growth` within its size limit.
bool Fits(size_t current, size_t growth)
{
    // Compared by subtraction, so that no sum can overflow. `growth` is tested first, which keeps
    // the subtraction from wrapping below zero. With a limit of 100 and a growth of 30, a current
    // size of 70 fits and 71 does not.
    return growth <= B_MESSAGE_MAX_FLATTENED_SIZE
           && current <= B_MESSAGE_MAX_FLATTENED_SIZE - growth;
}

// Checks an item as it would stand in a top-level message. A nested message is so checked
// one level down, which keeps every message built here within the depth limit.
status_t CheckValue(type_code type, const char* bytes, size_t size)
{
    // Whatever CheckItem finds wrong, the caller sees B_BAD_VALUE.
    return kp::CheckItem(type, bytes, size, 1) == B_OK ? B_OK : B_BAD_VALUE;
}

// Adds `item` (the bytes of one value, of `size`... checked unless `checked`) to the field `name`.
status_t AddItem(BMessage& message, std::string_view name, type_code type, ItemBytes item,
                 bool isFixedSize, int32 count, bool checked)
{
    // A field needs a real type: B_ANY_TYPE only has a meaning in a search.
    if (type == B_ANY_TYPE)
        return B_BAD_TYPE;
    // Read now because `item` is moved from before its size is used for the last time.
    const size_t size = item.size();
    const std::vector<MessageField>& fields = FieldsOf(message);
    const MessageField* found = Lookup(fields, name);
    // For a field that exists, its own type and fixed-size flag rule; the caller's isFixedSize
    // counts only when the field is created.
    if (found != nullptr) {
        if (found->type != type)
            return B_BAD_TYPE;
        // The first item sets the size for all items of a fixed-size field. The test for empty
        // guards front().
        if (found->fixedSize && !found->items.empty() && found->items.front().size() != size)
            return B_BAD_VALUE;
    } else {
        if (isFixedSize && size == 0)
            return B_BAD_VALUE;
        // Only a new field can run into the limit on fields; one more value in an existing field
        // is held to the item and size limits below.
        if (fields.size() >= size_t(B_MESSAGE_MAX_FIELDS))
            return B_NO_MEMORY;
    }
    const bool fixed = found != nullptr ? found->fixedSize : isFixedSize;
    // What Measure would report in addition after this add. A first 4-byte fixed value in a new
    // field "count" costs 4 + (1 + 5 + 4 + 1 + 4 + 4) = 23, and a second one only 4. A first
    // 6-byte value of variable size in a new field "name" costs 6 + 4 + (1 + 4 + 4 + 1 + 4) = 24.
    size_t growth = size + (fixed ? 0 : 4);
    if (found == nullptr)
        growth += 1 + name.size() + 4 + 1 + 4 + (fixed ? 4 : 0);
    const Totals totals = Measure(fields);
    // The item limit is for the whole message, not for one field. Both limits report B_NO_MEMORY,
    // as the field limit does.
    if (totals.items >= size_t(B_MESSAGE_MAX_ITEMS) || !Fits(totals.size, growth))
        return B_NO_MEMORY;
    // Callers pass `checked` only for a value known to be well-formed, such as a message just
    // flattened that has no message nested in it.
    if (!checked) {
        if (status_t status = CheckValue(type, item.data(), size); status != B_OK)
            return status;
    }

    // Every refusal lies above this line, so an add that is refused leaves the message with the
    // values it had.
    std::vector<MessageField>& changed = ChangedFields(message);
    MessageField* field = found != nullptr ? &changed[size_t(found - fields.data())] : nullptr;
    if (field == nullptr) {
        // Room for a few fields at once: most messages have a handful, built one by one.
        constexpr size_t kFirstFields = 4;
        if (changed.capacity() < kFirstFields)
            changed.reserve(kFirstFields);
        // May move all the fields to new memory, so pointers to fields taken earlier must not be
        // used after it. `found` is null on this path.
        field = &changed.emplace_back();
        field->name.assign(name);
        field->type = type;
        field->fixedSize = isFixedSize;
        field->items.reserve(size_t(count));
    }
    field->items.push_back(std::move(item));
    // Keeps the sum that Measure reads in step with the items.
    field->bytes += size;
    return B_OK;
}

// Replaces the item at `index` of the field `name` by `replacement` (checked unless `checked`).
status_t ReplaceItem(BMessage& message, const char* name, type_code type, int32 index,
                     ItemBytes replacement, bool checked)
{
    std::string_view key;
    if (status_t status = CheckName(name, &key); status != B_OK)
        return status;
    const size_t size = replacement.size();
    const std::vector<MessageField>& fields = FieldsOf(message);
    const MessageField* found = Lookup(fields, key);
    if (found == nullptr)
        return B_NAME_NOT_FOUND;
    // The type must match exactly here; B_ANY_TYPE does not stand for whatever the field holds.
    if (found->type != type)
        return B_BAD_TYPE;
    if (index < 0 || size_t(index) >= found->items.size())
        return B_BAD_INDEX;
    const ItemBytes& old = found->items[size_t(index)];
    // Holds even when the field has a single value: a fixed-size field never changes its item size
    // by a replacement.
    if (found->fixedSize && old.size() != size)
        return B_BAD_VALUE;
    // Only growth can break the size limit, and testing for it first keeps size - old.size() from
    // wrapping. Going from 10 bytes to 14 asks for room for 4. The numbers of fields and items
    // stay the same, so their limits need no test.
    if (size > old.size() && !Fits(Measure(fields).size, size - old.size()))
        return B_NO_MEMORY;
    if (!checked) {
        if (status_t status = CheckValue(type, replacement.data(), size); status != B_OK)
            return status;
    }
    MessageField& field = ChangedFields(message)[size_t(found - fields.data())];
    ItemBytes& item = field.items[size_t(index)];
    // Must come before the assignment, while item.size() is still the old size. A field of 30
    // bytes whose 10-byte item gives way to 14 bytes goes to 30 - 10 + 14 = 34.
    field.bytes = field.bytes - item.size() + size;
    item = std::move(replacement);
    return B_OK;
}

// The form for raw bytes from a caller, which are always checked. Null is refused here, before an
// item is built from it.
status_t ReplaceItem(BMessage& message, const char* name, type_code type, int32 index,
                     const char* bytes, size_t size)
{
    if (bytes == nullptr)
        return B_BAD_VALUE;
    // Copied first: `bytes` may lie in the value it replaces.
    return ReplaceItem(message, name, type, index, ItemBytes(bytes, size), false);
}

// Reads a value of a type that can be copied byte by byte, from the bytes the message came in if
// it still holds them, else from its fields. On any failure `value` is left as it was, which the
// FindInt32 that returns its value relies on.
template <typename T>
status_t FindValue(const BMessage& message, const char* name, type_code type, int32 index,
                   T* value)
{
    if (value == nullptr)
        return B_BAD_VALUE;
    kp::FlatItem flat;
    status_t status;
    if (FindInBytes(message, name, type, index, &flat, &status)) {
        if (status != B_OK)
            return status;
        // The type code matched but the length does not fit T: copying would read too much or
        // leave part of the value unset.
        if (flat.size != sizeof(T))
            return B_BAD_DATA;
        // Copied instead of read through a T pointer, because a value in the flattened bytes need
        // not be aligned for T.
        std::memcpy(value, flat.data, sizeof(T));
        return B_OK;
    }
    const ItemBytes* item;
    if (status_t status = FindItem(message, name, type, index, &item); status != B_OK)
        return status;
    if (item->size() != sizeof(T))
        return B_BAD_DATA;
    std::memcpy(value, item->data(), sizeof(T));
    return B_OK;
}

// Whether a message surely nests within the depth limit: one without nested messages does.
// Any other is checked as its flattened form, like any value that enters a message.
bool HasNoNestedMessages(const BMessage& message)
{
    // A false answer is no error, it only costs the caller a check of the flattened form. That is
    // why a message still held as bytes can answer false at once, without its fields being built.
    const MessageData& data = MessageAccess::Data(message);
    if (data.lazy)
        return false;
    for (const MessageField& field : data.fields) {
        if (field.type == B_MESSAGE_TYPE)
            return false;
    }
    return true;
}

} // namespace

// --- Construction and copying: `what` and the fields, never the delivery state.

BMessage::BMessage() : BMessage(uint32(0)) {}

// Each constructor here allocates fData, which lets the methods use it without a null test.
BMessage::BMessage(uint32 command) : what(command), fData(std::make_unique<MessageData>()) {}

BMessage::BMessage(const BMessage& other)
    : what(other.what), fData(std::make_unique<MessageData>())
{
    // Fills the MessageData allocated just above; `what` lies outside it and is copied on its own.
    MessageAccess::CopyContent(other, *this);
}

BMessage& BMessage::operator=(const BMessage& other)
{
    // Assigning a message to itself does nothing, so CopyContent is not given one object as both
    // source and target.
    if (this != &other) {
        MessageAccess::CopyContent(other, *this);
        what = other.what;
    }
    return *this;
}

// --- Inspection.

status_t BMessage::GetInfo(type_code typeRequested, int32 index, char** nameFound,
                           type_code* typeFound, int32* countFound) const
{
    // `index` counts only the fields that match the requested type. With fields a (int32), b
    // (string) and c (int32), int32 at index 1 gives c: a is counted as 0, b is skipped and c is
    // 1.
    if (index < 0)
        return B_BAD_INDEX;
    int32 seen = 0;
    for (const MessageField& field : FieldsOf(*this)) {
        if (!TypeMatches(typeRequested, field.type))
            continue;
        if (seen++ != index)
            continue;
        // The name is lent from the field, not copied. The cast only serves the char** parameter:
        // callers must not write to or free the name, nor use it after the message changes.
        if (nameFound != nullptr)
            *nameFound = const_cast<char*>(field.name.data());
        if (typeFound != nullptr)
            *typeFound = field.type;
        if (countFound != nullptr)
            *countFound = int32(field.items.size());
        return B_OK;
    }
    // In the example above, int32 at index 2 ends with seen == 2 and gives B_BAD_INDEX, while a
    // type no field has gives B_BAD_TYPE. An empty message gives B_BAD_TYPE too, even for
    // B_ANY_TYPE.
    return seen == 0 ? B_BAD_TYPE : B_BAD_INDEX;
}

status_t BMessage::GetInfo(const char* name, type_code* typeFound, int32* countFound) const
{
    std::string_view key;
    if (status_t status = CheckName(name, &key); status != B_OK)
        return status;
    const MessageField* field = Lookup(FieldsOf(*this), key);
    if (field == nullptr)
        return B_NAME_NOT_FOUND;
    // Either output may be null when the caller has no use for it, and both stay untouched on
    // failure.
    if (typeFound != nullptr)
        *typeFound = field->type;
    if (countFound != nullptr)
        *countFound = int32(field->items.size());
    return B_OK;
}

status_t BMessage::GetInfo(const char* name, type_code* typeFound, bool* fixedSize) const
{
    std::string_view key;
    if (status_t status = CheckName(name, &key); status != B_OK)
        return status;
    const MessageField* field = Lookup(FieldsOf(*this), key);
    if (field == nullptr)
        return B_NAME_NOT_FOUND;
    if (typeFound != nullptr)
        *typeFound = field->type;
    // Tells whether every further value must have the size of the first, as AddItem and
    // ReplaceItem enforce.
    if (fixedSize != nullptr)
        *fixedSize = field->fixedSize;
    return B_OK;
}

// Counts fields, not values: a field with ten int32 values counts once.
int32 BMessage::CountNames(type_code type) const
{
    int32 count = 0;
    for (const MessageField& field : FieldsOf(*this))
        count += TypeMatches(type, field.type) ? 1 : 0;
    return count;
}

bool BMessage::IsEmpty() const
{
    // Answered from the size of the bytes where possible, so asking does not build the fields.
    const MessageData& data = *fData;
    if (data.lazy)
        return data.flatSize <= kp::kMessageHeaderSize; // the header alone: no field
    return data.fields.empty();
}

status_t BMessage::Rename(const char* oldName, const char* newName)
{
    std::string_view from, to;
    if (status_t status = CheckName(oldName, &from); status != B_OK)
        return status;
    if (status_t status = CheckName(newName, &to); status != B_OK)
        return status;
    const std::vector<MessageField>& fields = FieldsOf(*this);
    const MessageField* field = Lookup(fields, from);
    if (field == nullptr)
        return B_NAME_NOT_FOUND;
    // Comes after the search, so renaming a missing field to itself still reports
    // B_NAME_NOT_FOUND, and before the next test, which would find the field itself and report its
    // name as in use.
    if (from == to)
        return B_OK;
    if (Lookup(fields, to) != nullptr)
        return B_NAME_IN_USE;
    // Only the name changes; the field keeps its place, so an index given to GetInfo still finds
    // it.
    ChangedFields(*this)[size_t(field - fields.data())].name.assign(to);
    return B_OK;
}

// --- Flattened form.

ssize_t BMessage::FlattenedSize() const
{
    return ssize_t(kp::FlattenedSize(*this));
}

status_t BMessage::Flatten(char* buffer, ssize_t size) const
{
    // `size` is the room in the buffer and may be larger than needed. A negative one is refused
    // first, since cast to size_t it would pass as a huge buffer.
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
    // The type, the limits and the value itself are checked in AddItem. Zero bytes are let through
    // to there as long as `data` is not null, but cannot start a fixed-size field.
    return AddItem(*this, key, type, ItemBytes(static_cast<const char*>(data), size_t(numBytes)),
                   isFixedSize, count, false);
}

// "abc" is stored as 4 bytes and an empty string as 1. The field is not of fixed size, so its
// strings may differ in length.
status_t BMessage::AddString(const char* name, const char* string)
{
    if (string == nullptr)
        return B_BAD_VALUE;
    // The item keeps the terminating NUL, as the platform's strings always did.
    return AddData(name, B_STRING_TYPE, string, ssize_t(std::strlen(string) + 1), false);
}

// This and the number methods after it store the value's bytes as they lie in memory, with no
// change of byte order. FindValue copies them back the same way, and demands the same size.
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
    // Stored as one byte that is 0 or 1, whatever size and form bool has in memory.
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

status_t BMessage::AddMessage(const char* name, const BMessage* message)
{
    std::string_view key;
    if (status_t status = CheckName(name, &key); status != B_OK)
        return status;
    if (message == nullptr)
        return B_BAD_VALUE;
    // The flattened item is made before AddItem runs, so `message` may be this very message, which
    // is then nested as it stood before the add. Nested messages vary in length, hence no fixed
    // size.
    return AddItem(*this, key, B_MESSAGE_TYPE, kp::FlattenedItem(*message), false, 1,
                   HasNoNestedMessages(*message));
}

// Stores an address, not a reference to the target: nothing here keeps the handler or its looper
// alive.
status_t BMessage::AddMessenger(const char* name, const BMessenger& messenger)
{
    const kp::MessengerAddress of = kp::MessengerAddress::Of(messenger);
    // Team, port, handler token, process instance (see MessageFormat.h).
    const int32 address[3] = {of.team, of.port, of.token};
    const uint64 instance = of.instance;
    char item[kp::kMessengerItemSize];
    // Three int32 take bytes 0 to 11 and the instance follows at offset 12, which is not aligned
    // for a uint64, so both are copied in bytewise. FindMessenger reads them back in this order.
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
    // Checked on the read-only view first, so that a wrong name or index changes nothing.
    const MessageField* found = Lookup(FieldsOf(*this), key);
    if (found == nullptr)
        return B_NAME_NOT_FOUND;
    if (index < 0 || size_t(index) >= found->items.size())
        return B_BAD_INDEX;
    auto& fields = ChangedFields(*this);
    MessageField* field = &fields[size_t(found - fields.data())];
    // A field never stands empty: its last value takes the field with it.
    if (field->items.size() == 1) {
        // The fields behind it move up by one, so a loop that removes by GetInfo index must not
        // step past the field that took this place.
        fields.erase(fields.begin() + (field - fields.data()));
        return B_OK;
    }
    // Subtracted before the erase, while the item is still there to tell its size. The later items
    // of the field then move down by one index.
    field->bytes -= field->items[size_t(index)].size();
    field->items.erase(field->items.begin() + index);
    return B_OK;
}

// Drops a field with all its values, where RemoveData takes one value at a time.
status_t BMessage::RemoveName(const char* name)
{
    std::string_view key;
    if (status_t status = CheckName(name, &key); status != B_OK)
        return status;
    const MessageField* found = Lookup(FieldsOf(*this), key);
    if (found == nullptr)
        return B_NAME_NOT_FOUND;
    auto& fields = ChangedFields(*this);
    fields.erase(fields.begin() + (found - fields.data()));
    return B_OK;
}

status_t BMessage::MakeEmpty()
{
    // Leaves `what` as it is, along with whatever else MessageData holds, such as the delivery
    // state.
    MessageData& data = *fData;
    data.fields.clear();
    data.lazy = false;
    // An empty message's flattened form is its header; the bytes it came from are let go.
    data.source.reset();
    // Pointers that FindData or FindString gave out earlier must not be used after this.
    data.lent.reset();
    data.flat = nullptr;
    data.flatSize = 0;
    return B_OK;
}

// --- Finding.

status_t BMessage::FindData(const char* name, type_code type, const void** data,
                            ssize_t* numBytes) const
{
    return FindData(name, type, 0, data, numBytes);
}

// Lends a pointer into the message instead of copying. The caller must not free it, nor use it
// once the message is changed or gone.
status_t BMessage::FindData(const char* name, type_code type, int32 index, const void** data,
                            ssize_t* numBytes) const
{
    if (data == nullptr)
        return B_BAD_VALUE;
    // A value is given from where it lies in the bytes the message came in when they are small,
    // or its field would refer to it there too; else its field is built.
    kp::FlatItem flat;
    status_t found;
    // Three ways on: a failed lookup in the bytes is final, a lendable value is given from there,
    // and a value that was found but is not lendable goes on to FindItem below.
    if (FindInBytes(*this, name, type, index, &flat, &found) && (found != B_OK || flat.lendable)) {
        if (found != B_OK)
            return found;
        if (!flat.shared)
            MessageAccess::Lend(*this);
        *data = flat.data;
        if (numBytes != nullptr)
            *numBytes = ssize_t(flat.size);
        return B_OK;
    }
    const ItemBytes* item;
    if (status_t status = FindItem(*this, name, type, index, &item); status != B_OK)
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

// Takes the same steps as FindData, with the type fixed to string and no length returned. The
// string is lent on the same terms.
status_t BMessage::FindString(const char* name, int32 index, const char** string) const
{
    if (string == nullptr)
        return B_BAD_VALUE;
    kp::FlatItem flat;
    status_t found;
    if (FindInBytes(*this, name, B_STRING_TYPE, index, &flat, &found) && (found != B_OK || flat.lendable)) {
        if (found != B_OK)
            return found;
        if (!flat.shared)
            MessageAccess::Lend(*this);
        *string = flat.data; // checked to end with its NUL as it came in
        return B_OK;
    }
    const ItemBytes* item;
    if (status_t status = FindItem(*this, name, B_STRING_TYPE, index, &item); status != B_OK)
        return status;
    *string = item->data(); // a string item ends with its NUL
    return B_OK;
}

// Defines two finds for each type, the one without an index asking for the first value. The name
// is pasted together, so Int8 gives FindInt8. FindBool stands outside because it must not copy a
// foreign byte straight into a bool.
#define KIVEL_FIND_VALUE(Name, T, typeCode)                                                    \
    status_t BMessage::Find##Name(const char* name, T* value) const                           \
    {                                                                                          \
        return FindValue(*this, name, typeCode, 0, value);                                    \
    }                                                                                          \
    status_t BMessage::Find##Name(const char* name, int32 index, T* value) const              \
    {                                                                                          \
        return FindValue(*this, name, typeCode, index, value);                                \
    }

// The C++ type and the type code of a line must belong together as in the matching Add method, or
// FindValue answers B_BAD_DATA for the size.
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
    // `value` is written only after success, so a caller's default survives a failed find.
    if (status_t status = FindValue(*this, name, B_BOOL_TYPE, index, &byte); status != B_OK)
        return status;
    *value = byte != 0;
    return B_OK;
}

status_t BMessage::FindMessage(const char* name, BMessage* message) const
{
    return FindMessage(name, 0, message);
}

// Gives `message` the nested one, held as flattened bytes. The bytes need an owner that keeps them
// alive: this message's own source, the item's owner, or a fresh copy when neither can be shared.
status_t BMessage::FindMessage(const char* name, int32 index, BMessage* message) const
{
    if (message == nullptr)
        return B_BAD_VALUE;
    kivel::platform::SharedBytes owner;
    const char* bytes;
    size_t size;
    kp::FlatItem flat;
    status_t found;
    if (FindInBytes(*this, name, B_MESSAGE_TYPE, index, &flat, &found)) {
        if (found != B_OK)
            return found;
        // Shared on the terms its field would share it on, else copied.
        if (flat.shared)
            owner = MessageAccess::Data(*this).source;
        bytes = flat.data;
        size = flat.size;
    } else {
        const ItemBytes* item;
        if (status_t status = FindItem(*this, name, B_MESSAGE_TYPE, index, &item); status != B_OK)
            return status;
        // May come back null, in which case the bytes are copied below.
        owner = item->Owner();
        bytes = item->data();
        size = item->size();
    }
    if (!owner) {
        std::shared_ptr<char[]> copy = kp::NewBytes(size);
        std::memcpy(copy.get(), bytes, size);
        // Taken from `copy` before the next line moves it away and leaves it null.
        bytes = copy.get();
        owner = std::move(copy);
    }
    // Checked when it entered this message, one level down: it stands at the top now, so it is
    // well-formed there too. Its bytes are held before anything is replaced: `message` may be
    // this.
    kp::AdoptFlattened(owner, bytes, size, *message);
    return B_OK;
}

status_t BMessage::FindMessenger(const char* name, BMessenger* messenger) const
{
    return FindMessenger(name, 0, messenger);
}

status_t BMessage::FindMessenger(const char* name, int32 index, BMessenger* messenger) const
{
    if (messenger == nullptr)
        return B_BAD_VALUE;
    // Looked up among the fields, with no attempt at the bytes first, unlike the other finds.
    const ItemBytes* item;
    if (status_t status = FindItem(*this, name, B_MESSENGER_TYPE, index, &item); status != B_OK)
        return status;
    int32 address[3];
    uint64 instance;
    // Must come before the copies, which read a set number of bytes whatever the item holds.
    if (item->size() != kp::kMessengerItemSize)
        return B_BAD_DATA;
    std::memcpy(address, item->data(), sizeof(address));
    std::memcpy(&instance, item->data() + sizeof(address), sizeof(instance));
    *messenger = kp::MessengerAddress{address[0], address[1], address[2], instance}.Messenger();
    return B_OK;
}

// Returns 0 for anything that goes wrong, so a stored 0 and a missing field look the same. Callers
// that must tell them apart need the form with a status.
int32 BMessage::FindInt32(const char* name, int32 index) const
{
    int32 value = 0;
    FindValue(*this, name, B_INT32_TYPE, index, &value);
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
    // Refused before the cast, which would turn a negative length into a huge one. Null data is
    // refused in ReplaceItem. Replacing never creates a field: a missing name gives
    // B_NAME_NOT_FOUND.
    if (numBytes < 0)
        return B_BAD_VALUE;
    return ReplaceItem(*this, name, type, index, static_cast<const char*>(data),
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
    // The NUL is counted in, as in AddString. The new string may be longer or shorter than the old
    // one unless the field is of fixed size.
    return ReplaceItem(*this, name, B_STRING_TYPE, index, string, std::strlen(string) + 1);
}

// Defines two replaces for each type, the one without an index taking the first value. `value` is
// a parameter, so its address holds until ReplaceItem has made its copy.
#define KIVEL_REPLACE_VALUE(Name, T, typeCode)                                                 \
    status_t BMessage::Replace##Name(const char* name, T value)                               \
    {                                                                                          \
        return Replace##Name(name, 0, value);                                                  \
    }                                                                                          \
    status_t BMessage::Replace##Name(const char* name, int32 index, T value)                  \
    {                                                                                          \
        return ReplaceItem(*this, name, typeCode, index, reinterpret_cast<const char*>(&value), \
                           sizeof(value));                                                     \
    }

// ReplaceItem compares type codes exactly, so replacing an int32 field through ReplaceInt64 gives
// B_BAD_TYPE and converts nothing.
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
    // One byte of 0 or 1, the same form AddBool stores.
    const char byte = value ? 1 : 0;
    return ReplaceItem(*this, name, B_BOOL_TYPE, index, &byte, 1);
}

status_t BMessage::ReplaceMessage(const char* name, const BMessage* message)
{
    return ReplaceMessage(name, 0, message);
}

status_t BMessage::ReplaceMessage(const char* name, int32 index, const BMessage* message)
{
    if (message == nullptr)
        return B_BAD_VALUE;
    // As in AddMessage, the item is complete before anything is replaced, so `message` may be this
    // one, and the check is skipped only when nothing is nested in it.
    return ReplaceItem(*this, name, B_MESSAGE_TYPE, index, kp::FlattenedItem(*message),
                       HasNoNestedMessages(*message));
}

// --- Presence.

bool BMessage::HasData(const char* name, type_code type, int32 index) const
{
    // All the Has methods end here. A bad name, a missing field, a wrong type and an index out of
    // range all read as false. Only presence is tested, through the fields and not the bytes, and
    // the value's size is not looked at.
    const ItemBytes* item;
    return FindItem(*this, name, type, index, &item) == B_OK;
}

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

// True means that a bool is stored there, not that the stored value is true.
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

// The nested message is not unpacked for this.
bool BMessage::HasMessage(const char* name, int32 index) const
{
    return HasData(name, B_MESSAGE_TYPE, index);
}

// Tells that an address is stored, not that its target still exists.
bool BMessage::HasMessenger(const char* name, int32 index) const
{
    return HasData(name, B_MESSENGER_TYPE, index);
}
