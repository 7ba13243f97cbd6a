// Serving the requests that other nodes' daemons send to this node: each comes on this node's
// subject, is handed to one of the forwarders, which delivers it exactly as it delivers its own
// clients' requests, and its answer (the server's, or the forwarder's error reply) is
// published back to the reply subject it came with, on the connection it came on: that is
// what the server's response permission allows, and all a node's user needs to answer.
//
// While a request is here, its sender hears every heartbeat period that it is still being
// worked on (one message per sending daemon, naming all its requests still here), so that a
// request of any length lives on while this daemon does, and one whose daemon is gone is given
// up by its sender within a few periods. A sending daemon's first request here is named in a
// heartbeat at once, which tells it the period to go by.
//
// OnRequest on the thread that reads the NATS connection; Reply and Forget on the forwarders' loops; Beat on
// the link's ticker; the rest on the application thread. Thread-safe throughout.
#ifndef KIVEL_DAEMON_NODES_REMOTE_SERVING_H
#define KIVEL_DAEMON_NODES_REMOTE_SERVING_H

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nats/nats.h>
#include <spdlog/logger.h>

#include "NodeMailbox.h"
#include "NodeWire.h"
#include "RelayFailure.h"
#include "RepeatLimiter.h"

namespace kivel::relay {
class AnswerRoute;
}

namespace kivel::relay::nodes {

class NatsConnection;

class RemoteServing {
public:
    RemoteServing(NatsConnection& connection, std::string node, bigtime_t period,
                  std::shared_ptr<spdlog::logger> log);

    // A forwarder that delivers requests from other nodes; requests are spread over all of
    // them, those of one client always to the same one (so that they keep their order).
    void Attach(std::shared_ptr<NodeMailbox> mailbox);
    void Detach(const NodeMailbox* mailbox);

    // A request on this node's subject, read from `from`.
    void OnRequest(natsMsg* message, NatsConnection& from);
    // Where the answer to `request` goes: its reply subject, on the connection it came on.
    std::unique_ptr<AnswerRoute> RouteFor(const IncomingRequest& request);
    // Publishes the answer to the request that came with `replySubject` there, on
    // `connection`; its sender hears no more heartbeats for it.
    void Reply(const std::string& replySubject, const BMessage& reply, NatsConnection& connection);
    // The request is gone unanswered (it cannot be: this is for safety); no more heartbeats.
    void Forget(const std::string& replySubject);
    // One heartbeat to every daemon with requests here.
    void Beat();
    // The daemon stops: requests that come from now on, and those not handed to a forwarder
    // yet, get the error reply `why` at once.
    void Close(const RelayFailure& why);

private:
    void Answer(const std::string& replySubject, const RelayFailure& failure, NatsConnection& connection);
    void Publish(const std::string& replySubject, const std::string& bytes, NatsConnection& connection);

    NatsConnection& fConnection;
    std::string fNode;
    bigtime_t fPeriod;
    std::shared_ptr<spdlog::logger> fLog;
    RepeatLimiter fRepeats;

    std::mutex fMutex;
    std::vector<std::shared_ptr<NodeMailbox>> fMailboxes;
    std::deque<IncomingRequest> fBacklog; // come before any forwarder was attached
    bool fClosed = false;
    RelayFailure fClosing;
    // The requests here, by their senders' reply prefixes.
    std::unordered_map<std::string, std::unordered_set<WireToken, WireTokenHash>> fServed;
    size_t fServedCount = 0;
    // The senders' reply prefixes that have heard this daemon's period, at most kMaxTold.
    static constexpr size_t kMaxTold = 4096;
    std::unordered_set<std::string> fTold;
};

} // namespace kivel::relay::nodes

#endif
