// The requests sent on a looper's connections whose answers a handler of this process waits
// for (ReplyMode::kHandler), by connection and by the request's serial: when a connection is
// lost before an answer comes, the looper takes what is left for it and tells each handler that
// no answer will come (LooperQueue::PostLostReplies). The transport under it only moves bytes.
//
// Threads: any, each call under the table's own lock, which is held for nothing else. An entry
// is its sender's until the send has gone out (a send that fails takes it back), then the
// looper's: taken when the answer comes, or with all the others when the connection is closed.
// The table only names connections, it keeps none alive.
#ifndef KIVEL_PLATFORM_APP_PENDING_REPLIES_H
#define KIVEL_PLATFORM_APP_PENDING_REPLIES_H

#include <mutex>
#include <unordered_map>

#include "Connection.h"

namespace kivel::platform {

// Who waits for the answer to one request.
struct PendingReply {
    port_id port;
    int32 token;
};

class PendingReplies {
public:
    // Before the request `serial` goes out on `connection`, so that its answer cannot come first.
    void Add(const Connection* connection, uint64 serial, PendingReply pending);
    // The answer came, or the send failed: whether it was pending.
    bool Take(const Connection* connection, uint64 serial);
    // Everything still pending on `connection`, which is broken: a sender that adds to it
    // later sees its send fail and takes its entry back.
    std::unordered_map<uint64, PendingReply> TakeAll(const Connection* connection);

private:
    std::mutex fMutex;
    std::unordered_map<const Connection*, std::unordered_map<uint64, PendingReply>> fByConnection;
};

} // namespace kivel::platform

#endif
