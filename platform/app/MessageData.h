// What a BMessage holds, shared by the parts of the kit that build, parse and deliver messages.
#ifndef KIVEL_PLATFORM_APP_MESSAGE_DATA_H
#define KIVEL_PLATFORM_APP_MESSAGE_DATA_H

#include <memory>
#include <string>
#include <vector>

#include "Message.h"

namespace kivel::platform {

class ReplyRoute;

struct MessageField {
    std::string name;
    type_code type = 0;
    bool fixedSize = true;
    std::vector<std::string> items; // the bytes of each value, in order
    // The sum of the items' sizes, kept by Message.cpp and the parser so that adding a value
    // checks the size limit without walking every item. Never used to size a buffer.
    size_t bytes = 0;
};

struct MessageData {
    std::vector<MessageField> fields;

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

// The kit's own access to a message's insides.
class MessageAccess {
public:
    static MessageData& Data(BMessage& message) { return *message.fData; }
    static const MessageData& Data(const BMessage& message) { return *message.fData; }
};

} // namespace kivel::platform

#endif
