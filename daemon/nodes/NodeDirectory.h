// Who is there: this daemon's answers to the other daemons' questions (who it is, what runs on
// its node, what it counted), and its answers to the tool's (`kivel nodes`, `kivel roster
// --node NAME`, `kivel stats --node NAME`), asking
// the other daemons over NATS when it has a link and answering for itself alone without one.
//
// `kivel nodes` is a gathering: one question on kivel.nodes, published on the main link, and
// every answer that comes within the tool's window, after which (on the link's ticker) the
// tool gets them all.
//
// The NATS side on the client's threads; the tool's requests on the application thread, each
// answered there at once or later from the link's threads. Thread-safe.
#ifndef KIVEL_DAEMON_NODES_NODE_DIRECTORY_H
#define KIVEL_DAEMON_NODES_NODE_DIRECTORY_H

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Message.h>
#include <nats/nats.h>

namespace kivel::relay {
struct RelayFailure;
}

namespace kivel::relay::nodes {

class NodeLink;

class NodeDirectory {
public:
    // `link` is null for a daemon alone; it outlives the directory otherwise, and is not
    // open yet.
    NodeDirectory(std::string node, NodeLink* link);

    // The link is closed: the gatherings still open get what they have.
    void Close();

    // What this daemon counted, as kStatsReply, for the signatures matching a pattern (all
    // when it is empty). Set before the directory answers anyone.
    using StatsSource = std::function<BMessage(const std::string& glob)>;
    void SetStats(StatsSource source) { fStats = std::move(source); }

    // What another daemon asks on kivel.nodes and this node's roster and statistics subjects
    // (the statistics' pattern as the payload).
    void OnDiscovery(natsMsg* message);
    void OnRoster(natsMsg* message);
    void OnStats(natsMsg* message);

    // The tool's kNodesRequest and kRosterRequest, detached from the looper: answered and
    // deleted, now or when the answers are in.
    void AnswerNodes(BMessage* request);
    void AnswerRoster(BMessage* request);
    void AnswerStats(BMessage* request);

    // This daemon, as kivel nodes lists it.
    BMessage ThisDaemon() const;
    // The applications running on this node, as kRosterReply.
    static BMessage Roster();

private:
    using Gathered = std::vector<std::unique_ptr<BMessage>>;
    using GatherDone = std::function<void(Gathered answers)>;
    struct Gathering {
        bigtime_t deadline = 0;
        Gathered answers;
        GatherDone done;
    };

    void Publish(natsMsg* message, const BMessage& answer);
    // A tool's question about node `name`, which is not this one, asked of it over NATS on the
    // subject `subjectFor` makes of its canonical name: the answer, or why none can come, goes
    // to `request`, which is then deleted.
    void AskOtherNode(BMessage* request, const std::string& name,
                      std::string (*subjectFor)(const std::string& canonicalNode), const std::string& argument);
    // Publishes `payload` to `subject` and collects every answer for `window`; then `done`
    // gets them (on the link's ticker, on the thread that read NATS's word that nobody is
    // there, or on the thread that closes the directory).
    bool Gather(const std::string& subject, const std::string& payload, bigtime_t window, GatherDone done,
                RelayFailure* failure);
    void OnGathered(uint64 token, bool noResponders, std::unique_ptr<BMessage> reply);
    void FinishGatherings(bool all);

    std::string fNode;
    NodeLink* fLink;
    int64 fStarted; // µs since the epoch
    StatsSource fStats;

    std::mutex fMutex; // for fGatherings
    std::map<uint64, Gathering> fGatherings;
};

} // namespace kivel::relay::nodes

#endif
