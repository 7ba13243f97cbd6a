// Who is there: this daemon's answers to the other daemons' questions (who it is, what runs on
// its node), and its answers to the tool's (`kivel nodes`, `kivel roster --node NAME`), asking
// the other daemons over NATS when it has a link and answering for itself alone without one.
//
// The NATS side on the client's threads; the tool's requests on the application thread, each
// answered there at once or later from the link's threads. Thread-safe.
#ifndef KIVEL_DAEMON_NODES_NODE_DIRECTORY_H
#define KIVEL_DAEMON_NODES_NODE_DIRECTORY_H

#include <string>

#include <Message.h>
#include <nats/nats.h>

namespace kivel::relay::nodes {

class NodeLink;

class NodeDirectory {
public:
    // `link` is null for a daemon alone; it outlives the directory otherwise.
    NodeDirectory(std::string node, NodeLink* link);

    // What another daemon asks on kivel.nodes and this node's roster subject.
    void OnDiscovery(natsMsg* message);
    void OnRoster(natsMsg* message);

    // The tool's kNodesRequest and kRosterRequest, detached from the looper: answered and
    // deleted, now or when the answers are in.
    void AnswerNodes(BMessage* request);
    void AnswerRoster(BMessage* request);

    // This daemon, as kivel nodes lists it.
    BMessage ThisDaemon() const;
    // The applications running on this node, as kRosterReply.
    static BMessage Roster();

private:
    void Publish(natsMsg* message, const BMessage& answer);

    std::string fNode;
    NodeLink* fLink;
    int64 fStarted; // µs since the epoch
};

} // namespace kivel::relay::nodes

#endif
