// Everything of the daemon that concerns other nodes, for the application and its forwarders:
// the link to NATS (none for a daemon alone), the serving of other nodes' requests, and the
// directory of nodes.
//
// Made and started by the application before its loops; each forwarder attaches a mailbox of
// its own.
//
// The requests this daemon sends to other nodes go over several connections to NATS, each with
// its own reply subscription and its own client threads: a main link, which also carries what
// the daemon serves for its node and the directory's gatherings, and a request lane for each
// forwarding loop (at most kMaxRequestLanes, shared in turn beyond that). One connection would
// carry a node's traffic through one reading thread and one delivering thread of the client
// and one connection's worth of the server's work. A loop's requests all go on its lane, so
// they keep their order. Stopping goes in two steps: StopServing (no more requests are taken
// from other nodes) before the forwarders answer what they hold, Stop once the loops are gone,
// and then the directory's gatherings get what they have.
//
// Thread-safe, but for Start and Stop (application thread).
#ifndef KIVEL_DAEMON_NODES_NODE_SYSTEM_H
#define KIVEL_DAEMON_NODES_NODE_SYSTEM_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Messenger.h>
#include <spdlog/logger.h>

#include "NodeMailbox.h"
#include "NodeOptions.h"
#include "RelayFailure.h"

namespace kivel::relay {
class AnswerRoute;
}

namespace kivel::relay::nodes {

class NodeDirectory;
class NodeLink;
class RemoteServing;
class NodeHearing;
class ServedSignatures;

class NodeSystem {
public:
    // `node`: this node's name as the daemon calls itself.
    NodeSystem(const NodeOptions& options, std::string node, std::shared_ptr<spdlog::logger> log);
    ~NodeSystem(); // Stop()

    static constexpr size_t kMaxRequestLanes = 8;

    // Joins NATS when it is set (says so once when not), with `requestLanes` lanes besides the
    // main link. B_OK also while NATS does not answer yet; any other status means the daemon
    // must not run, and the log says why.
    status_t Start(size_t requestLanes = 0);
    // Takes other nodes' requests for the signatures that run under this daemon and those that
    // `launchable` names (the programs of `launchFolders`), following their changes; once the
    // forwarders that serve are attached.
    void ServeSignatures(std::vector<std::string> launchFolders,
                         std::function<std::vector<std::string>()> launchable);
    // Something suggests that the signatures served changed (see ServedSignatures::Recheck).
    void RecheckServed();
    // ServedSignatures::Readings, or 0 when nothing watches the roster (no NATS): then a
    // signature found not running must be looked for again each time.
    uint64 RosterReadings() const;
    // Where the directory reads this daemon's statistics from; before Start.
    void SetStatsSource(std::function<BMessage(const std::string& glob)> source) { fStatsSource = std::move(source); }
    // Where the directory reads the signatures this daemon can start from; before Start.
    void SetLaunchableSource(std::function<std::vector<std::string>()> source) { fLaunchableSource = std::move(source); }
    // Told, on some thread, when the NATS server later refuses the daemon what it needs.
    void SetFatal(std::function<void()> fatal);

    bool Linked() const { return fLink != nullptr; }
    // Whether the main link is connected to NATS now; from any thread.
    bool Connected() const;

    // A forwarder's mailbox, woken through `wake`; with `serves` the forwarder also delivers
    // requests from other nodes. Its requests go on the main link for `lane` 0, else on
    // request lane `lane` (counted from 1, in turn over those there are).
    std::shared_ptr<NodeMailbox> Attach(BMessenger wake, bool serves, size_t lane = 0);
    void Detach(const std::shared_ptr<NodeMailbox>& mailbox);

    // Sends a request envelope (flattened, see NodeWire.h) for a server with `signature` to
    // a daemon of `node` that serves it, or of any node that does for kAnyNode; the answer
    // comes to `mailbox` under `token`. False with `failure` at once, the request sent nowhere.
    bool Send(const std::string& node, const std::string& signature, std::string payload,
              const std::shared_ptr<NodeMailbox>& mailbox, uint64* token, RelayFailure* failure);
    void Cancel(const NodeMailbox& mailbox, uint64 token);
    // The largest request NATS takes now; 0 when not known (not connected).
    int64 MaxPayload() const;
    // Since when (system_time) the daemon of `node` has named none of the requests it has of
    // this daemon's in a heartbeat for longer than about one of its periods (stopped, or cut
    // off): a request that may go to another node should not go there. 0 while it is heard,
    // and for a node nothing was asked of lately. From any thread; an atomic read while no
    // node is silent.
    bigtime_t SilentSince(const std::string& node) const;
    // Where the answer to a request from another node, delivered by the forwarder of
    // `mailbox`, goes.
    std::unique_ptr<AnswerRoute> RouteFor(const IncomingRequest& request, const NodeMailbox& mailbox);

    NodeDirectory& Directory() { return *fDirectory; }

    // The daemon stops: requests from other nodes are no longer taken (they get `why`).
    void StopServing(const RelayFailure& why);
    void Stop();

private:
    // Opens the main link and every lane; the first refusal when one is refused.
    status_t OpenLinks(const NatsCredentials& credentials, std::string* problem);
    NodeLink& LinkFor(size_t lane);
    // Whether NATS lets this daemon subscribe to its signatures' subjects (see NodeWire.h);
    // when not, it takes every request on the node's plain subject, told of, not fatal.
    status_t ServeLanes(std::string* problem);
    // Subscribes to the subjects of `signature` (folded), or ends them.
    void ServeSignature(const std::string& signature, bool served);
    // Subscribes to the node's statistics subject; likewise.
    status_t ServeStats(std::string* problem);

    NodeOptions fOptions;
    std::string fNode;
    std::string fCanonical;
    std::shared_ptr<spdlog::logger> fLog;
    std::unique_ptr<NodeLink> fLink;                 // the main link
    std::vector<std::unique_ptr<NodeLink>> fLanes; // more links for requests
    std::unique_ptr<RemoteServing> fServing;
    bool fPlain = false; // every request on the node's plain subject (ServeLanes)
    std::unique_ptr<ServedSignatures> fServed;
    std::unique_ptr<NodeDirectory> fDirectory;
    std::shared_ptr<NodeHearing> fHearing; // what every link sees of the nodes' silences
    std::function<BMessage(const std::string& glob)> fStatsSource;
    std::function<std::vector<std::string>()> fLaunchableSource;
};

} // namespace kivel::relay::nodes

#endif
