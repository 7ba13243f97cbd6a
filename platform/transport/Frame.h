// The transport's unit on a stream socket: a fixed little-endian header and a flattened
// message, prefixed by its length. The transport carries the message as bytes; what they
// mean is the application kit's business (MessageFrame.h). Everything in a header read from a peer is checked before
// it is believed; the peer's team is never taken from it but from the socket's credentials.
#ifndef KIVEL_PLATFORM_TRANSPORT_FRAME_H
#define KIVEL_PLATFORM_TRANSPORT_FRAME_H

#include <string>

#include "Errors.h"
#include "SupportDefs.h"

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
// The largest message a frame carries; the application kit keeps its messages within it.
constexpr size_t kMaxFrameMessageSize = 64u * 1024u * 1024u;
constexpr size_t kMaxFrameSize = kFrameHeaderSize + kMaxFrameMessageSize;

// Writing a frame without copying its message: BeginFrame appends the length (not yet known)
// and the header to `out` and returns where the frame starts; the caller appends the message
// bytes; EndFrame then writes the length.
size_t BeginFrame(const FrameHeader& header, std::string& out);
void EndFrame(size_t start, std::string& out);

// Reads a frame's length prefix; false when it exceeds the limits.
bool ReadFrameLength(const char* prefix, uint32* length);

// Decodes the header at the start of a frame body of `length` bytes: B_OK, or B_BAD_DATA
// for anything malformed. The message then starts kFrameHeaderSize bytes into the body.
status_t DecodeFrameHeader(const char* body, size_t length, FrameHeader* header);

} // namespace kivel::platform

#endif
