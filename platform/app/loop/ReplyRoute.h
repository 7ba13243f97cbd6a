// Where the answer to a received message goes. A message that arrived with a route owes its
// sender an answer (when the sender wants one); the route knows how to get it there, whether
// the sender is a thread of this process waiting (a ReplyWaiter), a handler of this process, or
// another process at the end of a connection. The routes inside this process post to loopers
// (LocalRoutes.h); the one to another process waits through its connection's reader
// (AnswerReader.h), and the loop makes it as it reads (ReceiveMessage).
#ifndef KIVEL_PLATFORM_APP_REPLY_ROUTE_H
#define KIVEL_PLATFORM_APP_REPLY_ROUTE_H

#include <memory>

#include "Connection.h"
#include "message/MessageFrame.h"
#include "loop/ReplyWaiter.h"

namespace kivel::platform {

// Where answers to a reply go, when its sender wants them.
struct ReplyTarget {
    ReplyMode mode = ReplyMode::kNone;
    port_id port = -1;
    int32 token = -1;
};

class ReplyRoute {
public:
    explicit ReplyRoute(ReplyMode mode) : fMode(mode) {}
    virtual ~ReplyRoute() = default;

    ReplyMode Mode() const { return fMode; }
    // Someone is owed an answer: a waiting sender or a handler it named.
    bool OwesAnswer() const { return fMode == ReplyMode::kWaiting || fMode == ReplyMode::kHandler; }
    virtual bool Remote() const = 0;

    // Sends `reply`. With `replyToReply`, then waits for the answer to it, within the timeouts.
    virtual status_t Deliver(const BMessage& reply, const ReplyTarget& answersTo,
                             BMessage* replyToReply, bigtime_t sendTimeout,
                             bigtime_t replyTimeout) = 0;

private:
    ReplyMode fMode;
};

// The routes inside this process are in LocalRoutes.h; this one is to another process, back
// along the connection `received` came on.
std::shared_ptr<ReplyRoute> MakeRemoteRoute(const std::shared_ptr<Connection>& connection,
                                            const FrameHeader& received);

// Fills `into` from a frame that arrived on `connection` and was just taken from it: its
// message, which keeps the frame's bytes (Connection::KeepTakenMessage) instead of copying its
// values, and the delivery state that lets it be answered. The parser's status (and `into`
// untouched) when the message is malformed.
status_t ReceiveMessage(const std::shared_ptr<Connection>& connection, const FrameHeader& header,
                        const char* message, size_t size, BMessage* into);

// Marks `message` as delivered locally, answerable through `route` (may be null).
void MarkDeliveredLocally(BMessage* message, std::shared_ptr<ReplyRoute> route, bool isReply,
                          port_id replyPort, int32 replyToken);

// Waits for the reply to request `serial` on a pooled connection, which the calling thread
// reads itself: B_OK with the reply in `reply`, B_TIMED_OUT, B_BAD_PORT_ID when the connection
// ends first, or what was wrong with what came instead (B_BAD_DATA...). Frames for other serials
// (late answers to abandoned requests) are dropped. `keepConnection` tells whether the
// connection can go back to the pool: not after a failure, nor when the reply wants an answer
// on it (its route gives it back).
status_t AwaitReplyOnPooled(const std::shared_ptr<Connection>& connection, uint64 serial,
                            bigtime_t deadline, BMessage* reply, bool* keepConnection);

} // namespace kivel::platform

#endif
