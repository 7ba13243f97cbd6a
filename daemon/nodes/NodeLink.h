// One of this daemon's links to the daemons of other nodes: a NATS connection, the
// subscriptions that the answers to its requests come on (see NodeWire.h), the table of
// requests open on other nodes, and the ticker that keeps them honest.
//
// Many requests are in flight at once over one connection: each is published with a reply
// subject of its own (the link's reply prefix and a random token), and the answer, whenever it
// comes, is handed to the sink the request named. NATS's word that nobody serves a request
// comes without its subject: it is for the one request of the link's not yet answered since
// the last mark the link sent itself, and a request sent while another such one is there is
// preceded by a mark, so that there is never more than one (see NodeWire.h).
// Whatever else comes on the link's reply subjects (a token it did not give out or no longer
// waits for, a subject it never uses) is dropped and counted in the log. A daemon has a main link, which also carries
// what the daemon serves and what the directory asks (Ask), and a request lane for each
// forwarding loop (see NodeSystem): one connection would be a funnel for all of a node's
// traffic. No request is timed: each is given up only
// when its node's daemon stops saying that it still works on it (heartbeats, see
// RemoteServing) for three of that daemon's periods, when NATS says nobody serves that node, or
// when the connection to NATS is lost. A daemon that names none of its requests for about one
// of its periods is told to the NodeHearing the links share.
//
// The ticker thread wakes a few times a period: it gives up silent requests, ticks whoever asked
// to be (the directory, whose gatherings end on time), has the serving side send its
// heartbeats, and kicks the mailboxes whose wake could not be posted.
//
// Thread-safe. Open and Close on the application thread.
#ifndef KIVEL_DAEMON_NODES_NODE_LINK_H
#define KIVEL_DAEMON_NODES_NODE_LINK_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <spdlog/logger.h>

#include "NatsConnection.h"
#include "NodeMailbox.h"
#include "OpenRequests.h"
#include "RelayFailure.h"
#include "RepeatLimiter.h"
#include "NodeHearing.h"

namespace kivel::relay::nodes {

class NodeLink : private NatsConnection::Listener {
public:
    // Told every answer to what was asked with Ask: `reply` is null when the answer is no
    // message, and `noResponders` says that NATS found nobody to ask.
    using AnswerTaker = std::function<void(uint64 token, bool noResponders, std::unique_ptr<BMessage> reply)>;

    // The main link tells of the connection's ups and downs; a lane only answers its own
    // requests when it goes down.
    enum class Role { kMain, kLane };

    // `node`: this node's canonical name; `name`: what NATS calls the connection.
    NodeLink(const NodeOptions& options, std::string node, Role role, const std::string& name,
             std::shared_ptr<spdlog::logger> log);
    ~NodeLink() override; // Close()

    // Connects and subscribes to the answers; B_OK also when NATS does not answer yet.
    status_t Open(const NatsCredentials& credentials, std::string* problem);
    NatsConnection& Connection() { return fConnection; }
    // Whether `reply` is one of this link's reply subjects: a question it asked itself.
    bool OwnsReplySubject(const char* reply) const;
    bigtime_t Period() const { return fPeriod; }

    // Publishes `payload` to `subject` as a request for `node` (as the sender named it), or to
    // `fallback` when that is not empty and `subject` failed a request lately; one that nobody
    // serves at `subject`, or that NATS refuses there, goes to `fallback` again. True with
    // `token`, under which `sink` will be told the answer; false with `failure` at once.
    bool Request(const std::string& subject, const std::string& fallback, const std::string& node,
                 std::string payload, std::shared_ptr<AnswerSink> sink, uint64* token, RelayFailure* failure);
    // The sender gave up on it: its sink is told nothing more.
    void Cancel(uint64 token);
    // A token of the link's for Ask, drawn before, so that whoever asks knows it before any
    // answer can come.
    uint64 NewToken() { return fNextToken++; }
    // Publishes `payload` to `subject` with the reply subject of `token`: its answers, however
    // many, go to the answer taker. False with `failure` at once.
    bool Ask(const std::string& subject, uint64 token, const std::string& payload, RelayFailure* failure);
    // Before Open.
    void SetAnswerTaker(AnswerTaker taker);

    // Called once a heartbeat period from the ticker.
    void SetBeat(std::function<void()> beat);
    // Called on every tick of the ticker (a few times a period, at least every quarter second).
    void SetTick(std::function<void()> tick);
    // Kicked from the ticker (see NodeMailbox); held weakly.
    void AddMailbox(const std::shared_ptr<NodeMailbox>& mailbox);
    // Told of an error the server sent that leaves the daemon deaf (a subscription refused).
    void SetFatal(std::function<void(const std::string&)> fatal);
    // What all the links hear of the serving daemons (their periods, their silences); before Open.
    void SetHearing(std::shared_ptr<NodeHearing> hearing) { fHearing = std::move(hearing); }

    // Ends the ticker and the connection, and answers what is open.
    void Close();

private:
    // Publishes `payload` (kept by whoever publishes while it is) as the open request `entry`.
    bool Send(OpenRequests::Entry entry, std::shared_ptr<const std::string> payload, RelayFailure* failure);
    // `keep`: later requests go to the fallback at once, for a while.
    void SendToFallback(OpenRequests::Entry entry, bool keep);
    void KeepFallingBack(const std::string& fallback);
    bool FallsBack(const std::string& fallback);
    // Publishes with the reply subject of `token`, after a mark when the request would not be
    // the only one a no-responders could be for.
    natsStatus PublishMarked(const std::string& subject, const WireToken& token, const void* data, size_t size);
    // `token` was answered: no no-responders can be for it.
    void Confirmed(const WireToken& token);
    // `message` null: NATS says nobody serves a request of the link's.
    void OnAnswer(natsMsg* message);
    void OnMark(natsMsg* message);
    void OnNoResponders();
    void TakeAnswer(const WireToken& token, bool noResponders, std::unique_ptr<BMessage> reply, bool readable);
    void Dropped(const std::string& subject, const char* why);
    void Tick();
    void FailAll(OpenRequests::Taken taken, status_t status, const std::string& reason, bool mayHaveRun);
    // The heartbeat period of `canonicalNode`'s daemon as it last announced it to this link, or
    // what a request there waits by until it does.
    bigtime_t PeriodOf(const std::string& canonicalNode);
    void Heard(const std::string& canonicalNode, bigtime_t period);
    // Tells the fatal handler, once.
    void Fatal(const std::string& text);
    std::string ReplySubject(const WireToken& token) const;

    void Disconnected() override;
    void Reconnected() override;
    void AsyncError(natsStatus status, const std::string& text) override;

    std::string fNode;
    Role fRole;
    std::shared_ptr<spdlog::logger> fLog;
    bigtime_t fPeriod;
    NatsConnection fConnection;
    std::string fReplyPrefix;
    std::string fHeartbeatSubject;
    std::string fMarkSubject;
    WireToken fMarkSecret; // in every mark: a mark that lacks it is none of the link's
    std::atomic<uint64> fNextToken{1};
    OpenRequests fOpen;
    RepeatLimiter fRepeats;
    std::shared_ptr<NodeHearing> fHearing;
    std::mutex fPeriodsMutex;
    std::unordered_map<std::string, bigtime_t> fPeriods; // announced to this link, by canonical node

    // The requests published, neither answered nor passed by a mark yet, oldest first, each with
    // the number of the last mark published before it: at most one for each number.
    std::mutex fMarkMutex;
    uint64 fMarks = 0;     // the number of the last one published
    uint64 fMarksBack = 0; // the number of the last one that came back
    std::deque<std::pair<uint64, WireToken>> fUnmarked;

    // What was asked with Ask: its handle, and until when answers are taken.
    struct Asked {
        uint64 handle;
        bigtime_t until;
    };
    std::mutex fAskMutex;
    std::unordered_map<WireToken, Asked, WireTokenHash> fAsked;

    std::mutex fMutex; // for what follows
    std::map<std::string, bigtime_t> fFallingBack; // fallback subjects used until then
    std::atomic<bool> fFallbacks{false};           // fFallingBack is not empty
    std::function<void()> fBeat;
    std::function<void()> fTick;
    AnswerTaker fAnswerTaker;
    std::function<void(const std::string&)> fFatal;
    std::vector<std::weak_ptr<NodeMailbox>> fMailboxes;
    bool fStopping = false;
    bool fFatalTold = false;
    std::condition_variable fWake;
    std::thread fTicker;
};

} // namespace kivel::relay::nodes

#endif
