// Who is there: this daemon's answers to the other daemons' questions (who it is and which
// signatures it serves, what runs under it, what it counted), and its answers to the tool's
// (`kivel nodes`, `kivel roster --node NAME`, `kivel roster --all-nodes`, `kivel stats --node
// NAME`), asking the other daemons over NATS when it has a link and answering for itself alone
// without one.
//
// `kivel nodes` and `kivel roster` are gatherings: one question, published on the main link,
// and every answer that comes within the tool's window, after which (on the link's ticker) the
// tool gets them all. A node's roster is asked on kivel.roster.<node>, which every daemon of
// the node answers (no queue group), so that the roster is the whole node's however many
// daemons serve it; every node's is asked on kivel.nodes with kRosterQuestion as the payload.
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

// The payload of a question on kivel.nodes that every daemon answers with its roster
// (NodeDirectory::Roster) rather than with itself.
constexpr const char* kRosterQuestion = "roster";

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
    // The signatures this daemon can start (--launch); likewise set first. None without it.
    using LaunchableSource = std::function<std::vector<std::string>()>;
    void SetLaunchable(LaunchableSource source) { fLaunchable = std::move(source); }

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
    // The applications running under this daemon, as kRosterReply, with this daemon in it
    // (kRosterDaemonField).
    BMessage Roster() const;
    // Daemons' rosters (kRosterReply with kRosterDaemonField) as one, as the tool gets it:
    // every application with its node and the team of its daemon, daemon after daemon by node
    // (case aside) and start. A roster that does not say its daemon is `node`'s, under team -1.
    static BMessage MergedRoster(const std::vector<const BMessage*>& rosters, const std::string& node);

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
    LaunchableSource fLaunchable;

    std::mutex fMutex; // for fGatherings
    std::map<uint64, Gathering> fGatherings;
};

} // namespace kivel::relay::nodes

#endif
