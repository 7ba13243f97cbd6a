// The transport's unit on a stream socket: a fixed little-endian header and a flattened
// message, prefixed by its length. Everything in a header read from a peer is checked before
// it is believed; the peer's team is never taken from it but from the socket's credentials.
#ifndef KIVEL_PLATFORM_APP_FRAME_H
#define KIVEL_PLATFORM_APP_FRAME_H

#include <string>

#include "Message.h"

namespace kivel::platform {

enum class FrameKind : uint8 { kMessage = 1, kReply = 2 };

// Who expects an answer to a frame, and how.
enum class ReplyMode : uint8 {
    kNone = 0,          // nobody: a reply has nowhere to go
    kWaiting = 1,       // the sender waits on this connection (a synchronous send)
    kHandler = 2,       // a handler the sender named gets the answer, on this connection
    kApplication = 3,   // the sender's application object gets whatever answer comes
};

struct FrameHeader {
    FrameKind kind = FrameKind::kMessage;
    ReplyMode replyMode = ReplyMode::kNone;
    port_id targetPort = -1;
    int32 targetToken = -1;
    port_id replyPort = -1;
    int32 replyToken = -1;
    uint64 serial = 0;
    uint64 inReplyTo = 0;
};

constexpr size_t kFrameLengthSize = 4;
constexpr size_t kFrameHeaderSize = 36;
constexpr size_t kMaxFrameSize = kFrameHeaderSize + B_MESSAGE_MAX_FLATTENED_SIZE;

// Appends one whole frame (length, header, message) to `out`.
void AppendFrame(const FrameHeader& header, const BMessage& message, std::string& out);

// Reads a frame's length prefix; false when it exceeds the limits.
bool ReadFrameLength(const char* prefix, uint32* length);

// Decodes the header at the start of a frame body of `length` bytes: B_OK, or B_BAD_DATA
// for anything malformed. The message then starts kFrameHeaderSize bytes into the body.
status_t DecodeFrameHeader(const char* body, size_t length, FrameHeader* header);

} // namespace kivel::platform

#endif
