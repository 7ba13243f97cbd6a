// The flattened form of a BMessage, and the checks every value of a message passes.
//
// Layout, version 2. Every integer is little-endian; nothing is aligned.
//
//   message  := magic[4] = "KMSG" | version u8 = 2 | what u32 | fieldCount u32 | field*
//   field    := nameLength u8 | name[nameLength] | type u32 | flags u8 | itemCount u32 | items
//   items    := fixed:    itemSize u32 | (itemSize bytes) * itemCount
//               variable: (length u32 | length bytes) * itemCount
//   flags    := bit 0 set for a fixed-size field; the other bits are zero.
//
// Values are stored as the host's bytes; the kit runs on little-endian hosts only, so the
// bytes of an int32 item are its little-endian form. An item of B_MESSAGE_TYPE is itself a
// flattened message. An item of B_MESSENGER_TYPE is team i32 | port i32 | handler token i32 |
// process instance u64 (version 1 had no instance, and so named a pid rather than a process). The form is canonical: a buffer that parses flattens back to the very
// same bytes.
//
// A well-formed message has at most B_MESSAGE_MAX_FIELDS fields, each with a unique name of at
// most B_MESSAGE_MAX_NAME_LENGTH bytes and no NUL in it, a type other than B_ANY_TYPE and at
// least one item; at most B_MESSAGE_MAX_ITEMS items in all its fields together (those of a
// nested message count in that message only); the items of a fixed-size field all have one
// size, never 0; an item of a type with a known size has that size (FixedItemSize); a string
// item ends with its NUL; a nested message is well-formed itself and nests at most
// B_MESSAGE_MAX_DEPTH deep (a message without nested messages has depth 1); the whole is at
// most B_MESSAGE_MAX_FLATTENED_SIZE bytes and nothing follows it.
//
// Errors of parsing: B_BAD_VALUE for a null buffer, B_NOT_A_MESSAGE when the bytes do not
// begin with the magic, B_BAD_DATA for anything else that is not well-formed (an unknown
// version included). A nested message that is not well-formed makes its container B_BAD_DATA.
//
// Errors of adding and replacing values (BMessage::Add*, Replace*): B_BAD_VALUE for a bad
// argument or a value that is not well-formed by the rules above (a nested message too deep
// included), B_BAD_TYPE for a type that differs from the field's, B_NO_MEMORY when the message
// would pass B_MESSAGE_MAX_FIELDS, B_MESSAGE_MAX_ITEMS or B_MESSAGE_MAX_FLATTENED_SIZE. So any
// message built through BMessage flattens into a buffer that parses.
//
// All functions here are pure apart from their out-arguments (and the fields a message read
// from bytes builds when first used); any thread may call them on messages it alone uses.
#ifndef KIVEL_PLATFORM_APP_MESSAGE_FORMAT_H
#define KIVEL_PLATFORM_APP_MESSAGE_FORMAT_H

#include <string>
#include <string_view>

#include "Frame.h"
#include "Message.h"

namespace kivel::platform {

struct MessageField;
class ItemBytes;

inline constexpr char kMessageMagic[4] = {'K', 'M', 'S', 'G'};
inline constexpr uint8 kMessageFormatVersion = 2;
inline constexpr size_t kMessengerItemSize = 4 + 4 + 4 + 8;
inline constexpr uint8 kFieldFixedSize = 0x01;
// magic, version, what, field count
inline constexpr size_t kMessageHeaderSize = 4 + 1 + 4 + 4;

// The number of bytes AppendFlattened writes.
size_t FlattenedSize(const BMessage& message);

// Appends the flattened message to `out`; the only allocation is `out` growing once.
void AppendFlattened(const BMessage& message, std::string& out);
// Appends it in pieces: a message that still holds the bytes it was read from goes as those
// bytes, referred to where they lie, and so do the long values of any other.
void AppendFlattened(const BMessage& message, FrameParts& out);

// The flattened message as the value of a nested message field: the bytes it was read from,
// shared, while it still holds them unchanged, else flattened afresh.
ItemBytes FlattenedItem(const BMessage& message);

// Writes the flattened message to `buffer`, which has room for FlattenedSize(message) bytes.
void WriteFlattened(const BMessage& message, char* buffer);

// Replaces `what` and the fields of `into` by those of the flattened message (never its
// delivery state). On failure `into` is unchanged. The bytes are checked whole, then copied
// once: the fields are built from the copy when first used.
status_t ParseFlattened(const char* data, size_t size, BMessage& into);
// The same for bytes inside `owner`, which `into` then keeps instead of copying them.
status_t ParseFlattened(const SharedBytes& owner, const char* data, size_t size, BMessage& into);
// The same for bytes already known to be a well-formed message (a nested one, checked with its
// container), which are not checked again.
void AdoptFlattened(const SharedBytes& owner, const char* data, size_t size, BMessage& into);

// Checks a flattened message without building anything. `depth` is the nesting depth the
// message would have where it stands: 1 at the top, 2 for a message nested in a top one.
status_t ValidateFlattened(const char* data, size_t size, int32 depth);

// The size every item of `type` has, or -1 for types whose items vary in size.
ssize_t FixedItemSize(type_code type);

// Checks one item of `type` standing in a message at nesting depth `depth`: its size, the
// terminating NUL of a string, the well-formedness of a nested message. B_OK or B_BAD_DATA.
status_t CheckItem(type_code type, const char* data, size_t size, int32 depth);

// One value of a message that still holds the bytes it was read from, found there without
// building its fields: where it lies, and whether the field built from it would refer to it
// there too (`shared`), so that a pointer to it stays what the built field would give.
struct FlatItem {
    const char* data = nullptr;
    size_t size = 0;
    bool shared = false;
    // Whether keeping the message's bytes for a pointer to it costs no more than its field would
    // (a short value of a small message, whose long values share those bytes anyway).
    bool lendable = false;
};
// The item `index` of the field `name` holding `type` (any for B_ANY_TYPE) in the checked bytes
// of a message; the status a lookup in its fields would give.
status_t FindFlatItem(const char* flat, size_t flatSize, std::string_view name, type_code type, int32 index,
                      FlatItem* item);

// The number of bytes a field takes in the flattened form.
size_t FieldFlattenedSize(const MessageField& field);

// The readable dump that BMessage::PrintToStream writes, appended to `out`.
void AppendPrinted(const BMessage& message, std::string& out);

} // namespace kivel::platform

#endif
