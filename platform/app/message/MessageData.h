// What a BMessage holds, shared by the parts of the kit that build, parse and deliver messages.
//
// A message read from bytes (a frame, a buffer given to Unflatten, a nested message found in
// another) keeps those bytes: they were checked whole when they came in, so its fields are only
// built when something first looks at them, and its values refer to the bytes rather than copy
// them. While nothing has changed it, it flattens by copying those bytes as they are (with its
// `what`, which its owner may set at will), and a frame carries them without copying them at
// all. The first change builds the fields and lets the bytes go.
#ifndef KIVEL_PLATFORM_APP_MESSAGE_DATA_H
#define KIVEL_PLATFORM_APP_MESSAGE_DATA_H

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Frame.h"
#include "Message.h"

namespace kivel::platform {

class ReplyRoute;

// The bytes of one value: a short one (a number, a messenger) held in place, a longer one as a
// run of shared bytes, its own or those its message was read from. Never changed in place: a
// new value is a new ItemBytes.
class ItemBytes {
public:
    static constexpr size_t kInline = 24;

    ItemBytes() { fPointer = nullptr; }
    // A copy of `size` bytes at `data`.
    ItemBytes(const char* data, size_t size);
    // `size` bytes at `data` inside `owner`, referred to where they are (a short run is copied).
    ItemBytes(const SharedBytes& owner, const char* data, size_t size);

    const char* data() const { return fOwner ? fPointer : fInline; }
    size_t size() const { return fSize; }
    bool empty() const { return fSize == 0; }
    char operator[](size_t index) const { return data()[index]; }
    char back() const { return data()[fSize - 1]; }
    // What keeps a long value alive, null for a short one.
    const SharedBytes& Owner() const { return fOwner; }

private:
    SharedBytes fOwner;
    union {
        const char* fPointer;
        char fInline[kInline];
    };
    size_t fSize = 0;
};

struct MessageField {
    std::string name;
    type_code type = 0;
    bool fixedSize = true;
    std::vector<ItemBytes> items; // the bytes of each value, in order
    // The sum of the items' sizes, kept by Message.cpp and the parser so that adding a value
    // checks the size limit without walking every item. Never used to size a buffer.
    size_t bytes = 0;
};

struct MessageData {
    // The content, copied with the message. `fields` is what it holds unless `lazy`: then the
    // fields are still only in `flat`, checked already, and are built on first use.
    std::vector<MessageField> fields;
    // While set, the flattened bytes of exactly these fields (the `what` in them aside), within
    // `source`, which keeps them alive.
    SharedBytes source;
    const char* flat = nullptr;
    size_t flatSize = 0;
    bool lazy = false;
    // The bytes a short value was given out from, by pointer, before the fields were built: the
    // field built later holds a copy, so these are kept until the message is emptied, as the
    // field's own copy would have been.
    SharedBytes lent;

    // Delivery state. Set by the looper and the transport when a message arrives; never
    // copied to another message, so a copy owes no reply.
    std::shared_ptr<ReplyRoute> route; // where the answer goes; null when no one can get one
    bool delivered = false;
    bool isReply = false;
    bool replied = false;
    bool sourceRemote = false;
    team_id senderTeam = -1;
    uint64 senderInstance = 0; // the sender's process instance, 0 when it is not known
    port_id replyPort = -1;  // the sender's reply target, for ReturnAddress
    int32 replyToken = -1;
    std::unique_ptr<BMessage> previous; // for a reply: the message it answers, when kept
};

inline ItemBytes::ItemBytes(const char* data, size_t size) : fSize(size)
{
    if (size <= kInline) {
        if (size > 0)
            std::memcpy(fInline, data, size);
        return;
    }
    std::shared_ptr<char[]> copy = NewBytes(size);
    std::memcpy(copy.get(), data, size);
    fPointer = copy.get();
    fOwner = std::move(copy);
}

inline ItemBytes::ItemBytes(const SharedBytes& owner, const char* data, size_t size) : fSize(size)
{
    if (size <= kInline || !owner) {
        *this = ItemBytes(data, size);
        return;
    }
    fOwner = owner;
    fPointer = data;
}

// The kit's own access to a message's insides.
class MessageAccess {
public:
    static MessageData& Data(BMessage& message) { return *message.fData; }
    static const MessageData& Data(const BMessage& message) { return *message.fData; }
    // A pointer into the bytes of `message` is given out (see MessageData::lent).
    static void Lend(const BMessage& message) { message.fData->lent = message.fData->source; }
    // The fields, built first if the message still holds only its bytes.
    static const std::vector<MessageField>& Fields(const BMessage& message);
    // The fields about to be changed: built first, and the bytes they came from let go, since
    // they no longer say what the message holds.
    static std::vector<MessageField>& MutableFields(BMessage& message);
    // Replaces the content of `into` (not its `what`, not its delivery state) by that of
    // `from`, shared: no value is copied.
    static void CopyContent(const BMessage& from, BMessage& into);
};

} // namespace kivel::platform

#endif
