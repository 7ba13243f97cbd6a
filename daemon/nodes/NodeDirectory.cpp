/*
 * Answers questions about which daemons and applications are there, for other daemons over NATS
 * and for local tools. A tool's question either goes to one node through AskOtherNode or becomes
 * an entry in fGatherings: Gather adds it, OnGathered fills it from the link's reader, and
 * FinishGatherings, run on the link's tick, hands what was collected to the callback that replies.
 * That map is shared between threads under fMutex, and the callbacks run with the mutex released.
 * A tool's request is a detached BMessage, so the path that replies to it must also see to its
 * deletion.
 */
#include "NodeDirectory.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <strings.h>
#include <unistd.h>

#include <Roster.h>

#include "NodeLink.h"
#include "NodeName.h"
#include "NodeWire.h"
#include "RelayFailure.h"
#include "RelayProtocol.h"
#include "RequestReport.h"

#ifndef KIVEL_VERSION
// Goes out in kNodeVersionField, so a build that defines no version still has something to put
// there.
#define KIVEL_VERSION "?"
#endif

namespace kivel::relay::nodes {

namespace {

constexpr bigtime_t kDefaultWindow = 500000;
// The tool's answers go out from the link's threads, which must never wait long on a tool
// that does not read.
constexpr bigtime_t kAnswerTimeout = 1000000;
// Ten seconds. This must stay well below the time NodeLink keeps a token given to Ask (kAskedFor,
// 600 s), or answers would be dropped while their gathering is still open.
constexpr bigtime_t kLongestWindow = 10000000;
// Answers kept for one gathering: more daemons than that are not listed.
constexpr size_t kMaxGathered = 4096;

// Answers one tool request with whatever the other node's daemon sent back.
class ToolAnswer : public AnswerSink {
public:
    // Takes ownership of the request. The link holds the sink by shared_ptr, so the request is
    // deleted with the last reference to the sink, whether it was answered or not.
    explicit ToolAnswer(BMessage* request) : fRequest(request) {}
    void Answered(uint64, NodeAnswer answer) override
    {
        // A reply is passed on as it came, so an error reply made by the other daemon reaches the
        // tool unchanged; status and reason count only when there is no reply at all.
        if (answer.reply) {
            fRequest->SendReply(answer.reply.get(), static_cast<BHandler*>(nullptr), kAnswerTimeout);
        } else {
            BMessage error = MakeErrorReply({answer.status, answer.reason});
            fRequest->SendReply(&error, static_cast<BHandler*>(nullptr), kAnswerTimeout);
        }
    }

private:
    std::unique_ptr<BMessage> fRequest;
};

// Consumes the request: once this returns, neither the request nor a string pointing into it may
// be used.
void Refuse(BMessage* request, const RelayFailure& failure)
{
    BMessage error = MakeErrorReply(failure);
    request->SendReply(&error, static_cast<BHandler*>(nullptr), kAnswerTimeout);
    delete request;
}

} // namespace

NodeDirectory::NodeDirectory(std::string node, NodeLink* link)
    : fNode(std::move(node)), fLink(link), fStarted(WallClockMicros())
{
    // Without a link no callback is set and nothing is ever gathered; the methods that answer the
    // tool test fLink themselves before they reach Gather or Request.
    if (fLink == nullptr)
        return;
    // Both callbacks hold `this` and run on the link's threads, so the link has to be closed
    // before the directory is destroyed.
    fLink->SetAnswerTaker([this](uint64 token, bool noResponders, std::unique_ptr<BMessage> reply) {
        OnGathered(token, noResponders, std::move(reply));
    });
    fLink->SetTick([this] { FinishGatherings(false); });
}

void NodeDirectory::Close()
{
    // With the link closed its ticker no longer runs, so nothing else would finish these
    // gatherings, and their tools would wait for a reply.
    FinishGatherings(true);
}

// False means the question was not sent: the entry is erased along with its `done`, and the caller
// has to answer the tool itself.
bool NodeDirectory::Gather(const std::string& subject, const std::string& payload, bigtime_t window,
                           GatherDone done, RelayFailure* failure)
{
    uint64 token = fLink->NewToken();
    {
        // Entered before the question goes out, because an answer can arrive on the reader thread
        // before Ask returns, and OnGathered ignores a token it does not find. The lock is
        // released first, so it is not held while publishing.
        std::lock_guard lock(fMutex);
        fGatherings[token] = {system_time() + window, {}, std::move(done)};
    }
    if (fLink->Ask(subject, token, payload, failure))
        return true;
    std::lock_guard lock(fMutex);
    fGatherings.erase(token);
    return false;
}

// Adds one answer to its gathering. An answer that comes after the window finds no entry and is
// ignored; so are an unreadable one, which the link passes as null, and those beyond kMaxGathered.
void NodeDirectory::OnGathered(uint64 token, bool noResponders, std::unique_ptr<BMessage> reply)
{
    GatherDone finished;
    Gathered gathered;
    {
        std::lock_guard lock(fMutex);
        auto gathering = fGatherings.find(token);
        if (gathering == fGatherings.end())
            return;
        if (noResponders) {
            // Nobody else is there: no need to wait out the window.
            finished = std::move(gathering->second.done);
            gathered = std::move(gathering->second.answers);
            fGatherings.erase(gathering);
        } else if (reply && gathering->second.answers.size() < kMaxGathered) {
            gathering->second.answers.push_back(std::move(reply));
        }
    }
    // Set only by a no-responders. It is called outside the lock because it sends a reply, which
    // may block for up to kAnswerTimeout and would hold up the other gatherings meanwhile.
    if (finished)
        finished(std::move(gathered));
}

// Moves the due gatherings out under the lock and calls them after it. A window of 500000 opened
// at 2000000 is due at the first tick at or after 2500000; the link's ticker waits up to 250 ms
// between ticks, so the tool may get its answer a little later than its window.
void NodeDirectory::FinishGatherings(bool all)
{
    std::vector<Gathering> due;
    {
        std::lock_guard lock(fMutex);
        bigtime_t now = system_time();
        for (auto gathering = fGatherings.begin(); gathering != fGatherings.end();) {
            if (all || gathering->second.deadline <= now) {
                due.push_back(std::move(gathering->second));
                gathering = fGatherings.erase(gathering);
            } else {
                ++gathering;
            }
        }
    }
    for (Gathering& gathering : due)
        gathering.done(std::move(gathering.answers));
}

// The application count covers every running instance, while a signature is listed once, compared
// without case: two instances of one signature add 2 to the count and one entry to the list. An
// application with an empty signature is counted but not listed.
BMessage NodeDirectory::ThisDaemon() const
{
    BMessage daemon;
    daemon.AddString(kNodeNameField, fNode.c_str());
    daemon.AddString(kNodeVersionField, KIVEL_VERSION);
    daemon.AddInt64(kNodeStartedField, fStarted);
    std::vector<app_info> apps;
    be_roster->GetAppList(&apps);
    daemon.AddInt32(kNodeAppsField, static_cast<int32>(apps.size()));
    daemon.AddInt32(kNodeTeamField, ::getpid());
    // Several instances of one signature serve it once.
    std::vector<const char*> signatures;
    // `signatures` holds pointers into `apps`, which must therefore not change while this loop
    // runs.
    for (const app_info& app : apps) {
        bool listed = std::any_of(signatures.begin(), signatures.end(),
                                  [&](const char* other) { return strcasecmp(other, app.signature) == 0; });
        if (!listed && app.signature[0] != '\0') {
            signatures.push_back(app.signature);
            daemon.AddString(kNodeSignaturesField, app.signature);
        }
    }
    if (fLaunchable) {
        // A launch folder that holds kiveld itself does not make it a server: requests to the
        // daemon are refused.
        // Two programs with one signature serve it once.
        std::vector<std::string> launchable;
        for (const std::string& signature : fLaunchable()) {
            bool listed = std::any_of(launchable.begin(), launchable.end(), [&](const std::string& other) {
                return strcasecmp(other.c_str(), signature.c_str()) == 0;
            });
            if (!listed && strcasecmp(signature.c_str(), kDaemonSignature) != 0) {
                launchable.push_back(signature);
                daemon.AddString(kNodeLaunchableField, signature.c_str());
            }
        }
    }
    return daemon;
}

BMessage NodeDirectory::Roster() const
{
    BMessage roster(kRosterReply);
    std::vector<app_info> apps;
    be_roster->GetAppList(&apps);
    // The four fields are parallel arrays: entry i of each belongs to the same application, and
    // MergedRoster reads them back that way. Each application must add to all four, an empty
    // string included, or the later ones would shift.
    for (const app_info& app : apps) {
        roster.AddInt32(kRosterTeamField, app.team);
        roster.AddString(kRosterSignatureField, app.signature);
        roster.AddInt32(kRosterFlagsField, static_cast<int32>(app.flags));
        roster.AddString(kRosterPathField, app.path);
    }
    BMessage daemon = ThisDaemon();
    roster.AddMessage(kRosterDaemonField, &daemon);
    return roster;
}

BMessage NodeDirectory::MergedRoster(const std::vector<const BMessage*>& rosters, const std::string& node)
{
    struct Daemon {
        const BMessage* roster;
        std::string node;
        std::string canonical;
        int64 started = 0;
        int32 team = -1;
    };
    std::vector<Daemon> daemons;
    for (const BMessage* roster : rosters) {
        // What holds for a roster without kRosterDaemonField. Its start of 0 sorts it before the
        // daemons of the same node that gave a start time.
        Daemon daemon{roster, node, CanonicalNodeName(node)};
        BMessage itself;
        if (roster->FindMessage(kRosterDaemonField, &itself) == B_OK) {
            const char* name = nullptr;
            if (itself.FindString(kNodeNameField, &name) == B_OK) {
                daemon.node = name;
                daemon.canonical = CanonicalNodeName(name);
            }
            itself.FindInt64(kNodeStartedField, &daemon.started);
            itself.FindInt32(kNodeTeamField, &daemon.team);
        }
        daemons.push_back(std::move(daemon));
    }
    // Beta started at 5, alpha at 9 and alpha at 3 come out as alpha 3, alpha 9, Beta. The sort is
    // stable, so daemons equal in both keep the order in which their rosters were passed.
    std::stable_sort(daemons.begin(), daemons.end(), [](const Daemon& a, const Daemon& b) {
        return a.canonical != b.canonical ? a.canonical < b.canonical : a.started < b.started;
    });
    BMessage merged(kRosterReply);
    for (const Daemon& daemon : daemons) {
        int32 team;
        // The team field decides how many applications a roster has. The other fields are read at
        // the same index and all are added again in the same pass, which keeps the merged arrays
        // in step.
        for (int32 i = 0; daemon.roster->FindInt32(kRosterTeamField, i, &team) == B_OK; ++i) {
            int32 flags = 0;
            const char* signature = "";
            const char* path = "";
            daemon.roster->FindInt32(kRosterFlagsField, i, &flags);
            daemon.roster->FindString(kRosterSignatureField, i, &signature);
            daemon.roster->FindString(kRosterPathField, i, &path);
            merged.AddInt32(kRosterTeamField, team);
            merged.AddString(kRosterSignatureField, signature);
            merged.AddInt32(kRosterFlagsField, flags);
            merged.AddString(kRosterPathField, path);
            merged.AddString(kRosterNodeField, daemon.node.c_str());
            merged.AddInt32(kRosterDaemonTeamField, daemon.team);
        }
    }
    return merged;
}

void NodeDirectory::Publish(natsMsg* message, const BMessage& answer)
{
    // Takes ownership of the message, which has to live until the end of the method because
    // `reply` points into it.
    NatsConnection::OwnedMessage owned(message);
    const char* reply = natsMsg_GetReply(message);
    if (reply != nullptr && *reply != '\0') {
        std::string bytes = Flattened(answer);
        // NATS does not carry a payload over its limit, so the asker would hear nothing; it gets a
        // short error reply instead. A limit of 0 or less means there is none to compare with.
        int64 limit = fLink->Connection().MaxPayload();
        if (limit > 0 && static_cast<int64>(bytes.size()) > limit)
            bytes = Flattened(MakeErrorReply(OverNatsPayload("the answer from node \"" + fNode + "\"", bytes.size(), limit)));
        fLink->Connection().Publish(reply, "", bytes.data(), bytes.size());
    }
}

void NodeDirectory::OnDiscovery(natsMsg* message)
{
    std::string question(natsMsg_GetData(message), static_cast<size_t>(natsMsg_GetDataLength(message)));
    // Any payload but kRosterQuestion, such as the empty one AnswerNodes sends, is answered with
    // the daemon's description alone.
    Publish(message, question == kRosterQuestion ? Roster() : ThisDaemon());
}

void NodeDirectory::OnRoster(natsMsg* message)
{
    Publish(message, Roster());
}

void NodeDirectory::OnStats(natsMsg* message)
{
    std::string glob(natsMsg_GetData(message), static_cast<size_t>(natsMsg_GetDataLength(message)));
    Publish(message, fStats ? fStats(glob) : MakeErrorReply({B_UNSUPPORTED, "this daemon keeps no statistics"}));
}

void NodeDirectory::AnswerNodes(BMessage* request)
{
    bigtime_t window = kDefaultWindow;
    request->FindInt64(kNodesWindowField, &window);
    // A window of 30 s is cut to 10 s and a negative one raised to 0, which ends the gathering at
    // the next tick.
    window = std::clamp<bigtime_t>(window, 0, kLongestWindow);
    BMessage self = ThisDaemon();
    // Copies of this lambda share one request pointer and each would delete it, so only one may be
    // called: the copy inside Gather's `done`, or the one here when Gather fails.
    auto answer = [request, self](Gathered others, bool linked, const std::string& note) {
        BMessage reply(kNodesReply);
        reply.AddBool(kNodesLinkedField, linked);
        reply.AddMessage(kNodeDaemonField, &self);
        for (const auto& other : others)
            reply.AddMessage(kNodeDaemonField, other.get());
        if (!note.empty())
            reply.AddString(kReasonField, note.c_str());
        request->SendReply(&reply, static_cast<BHandler*>(nullptr), kAnswerTimeout);
        delete request;
    };
    if (fLink == nullptr)
        return answer({}, false, "this daemon joins no NATS system (--nats): it knows no other node");
    RelayFailure failure;
    if (!Gather(kDiscoverySubject, "", window, [answer](Gathered others) { answer(std::move(others), true, ""); },
                &failure))
        answer({}, true, failure.reason);
}

void NodeDirectory::AnswerRoster(BMessage* request)
{
    const char* node = "";
    bool all = false;
    bigtime_t window = kDefaultWindow;
    request->FindString(kRosterNodeField, &node);
    request->FindBool(kRosterAllField, &all);
    request->FindInt64(kRosterWindowField, &window);
    window = std::clamp<bigtime_t>(window, 0, kLongestWindow);
    // This node by any of its names ("localhost" too) is asked on its own subject.
    const bool here = all || IsThisNode(fNode, node);
    const std::string name = here ? fNode : node;
    if (!here) {
        std::string problem;
        if (!CheckNodeName(name, &problem))
            return Refuse(request, {kBadNodeNameStatus, "bad node name " + QuotedNodeName(name) + ": " + problem});
        if (fLink == nullptr)
            return Refuse(request, {kUnknownNodeStatus, "unknown node " + QuotedNodeName(name) + ": this daemon joins "
                                                            "no NATS system (--nats) and knows node \"" + fNode
                                                            + "\" only"});
    }
    // This daemon's own answers are not echoed back by NATS: its roster is taken here, and the
    // others' are gathered.
    auto self = std::make_shared<BMessage>(Roster());
    const std::string subject = all ? std::string(kDiscoverySubject) : RosterSubject(CanonicalNodeName(name));
    auto answer = [request, self, here, name, subject, window](Gathered others, const RelayFailure& failure) {
        std::vector<const BMessage*> rosters;
        if (here)
            rosters.push_back(self.get());
        // A daemon of an older version answers kivel.nodes with itself, not its roster.
        for (const auto& other : others) {
            if (other->what == kRosterReply)
                rosters.push_back(other.get());
        }
        // Possible only when another node was asked for, since this node's own roster is in the
        // list otherwise. With B_OK the question went out and no roster came: a window of 500000
        // is then told as "0.5 s". With another status the reason says why nobody could be asked.
        if (rosters.empty()) {
            RelayFailure none = failure;
            if (none.status == B_OK) {
                char within[32];
                std::snprintf(within, sizeof within, "%g", static_cast<double>(window) / 1e6);
                none = {kNoNodeDaemonStatus, "no relay daemon answers for node " + QuotedNodeName(name) + ": none "
                                                 "answered on " + subject + " within " + within + " s"};
            } else {
                none.reason = "no relay daemon answers for node " + QuotedNodeName(name) + ": " + none.reason;
            }
            return Refuse(request, none);
        }
        BMessage reply = MergedRoster(rosters, name);
        // This daemon's roster is still useful when the others could not be asked, so the failure
        // travels as a note beside it and not as an error reply.
        if (failure.status != B_OK) {
            std::string note = subject == kDiscoverySubject
                                   ? failure.reason
                                   : "the other daemons of node " + QuotedNodeName(name) + " were not asked: "
                                         + failure.reason;
            reply.AddString(kReasonField, note.c_str());
        }
        request->SendReply(&reply, static_cast<BHandler*>(nullptr), kAnswerTimeout);
        delete request;
    };
    // Another node was already refused above, so `answer` has this daemon's roster to send here. A
    // status other than B_OK in `alone` only makes it add the note.
    if (fLink == nullptr) {
        // Alone, this daemon is its node's only one, and the only node it knows.
        RelayFailure alone;
        if (all)
            alone = {kUnknownNodeStatus, "this daemon joins no NATS system (--nats): it knows no other node"};
        return answer({}, alone);
    }
    RelayFailure failure;
    // The discovery subject needs the payload to ask for rosters; a node's roster subject needs
    // none, as OnRoster does not read it.
    if (!Gather(subject, all ? kRosterQuestion : "", window,
                [answer](Gathered others) { answer(std::move(others), RelayFailure{}); }, &failure))
        answer({}, failure);
}

void NodeDirectory::AnswerStats(BMessage* request)
{
    const char* node = "";
    const char* glob = "";
    request->FindString(kStatsNodeField, &node);
    request->FindString(kStatsGlobField, &glob);
    std::string name = node;
    // Answered without NATS. `glob` points into the request, so the request is deleted only after
    // fStats has used it.
    if (name.empty() || IsThisNode(fNode, node)) {
        BMessage stats = fStats ? fStats(glob) : MakeErrorReply({B_UNSUPPORTED, "this daemon keeps no statistics"});
        request->SendReply(&stats, static_cast<BHandler*>(nullptr), kAnswerTimeout);
        delete request;
        return;
    }
    AskOtherNode(request, name, StatsSubject, glob);
}

void NodeDirectory::AskOtherNode(BMessage* request, const std::string& name,
                                 std::string (*subjectFor)(const std::string& canonicalNode),
                                 const std::string& argument)
{
    std::string problem;
    if (!CheckNodeName(name, &problem))
        return Refuse(request, {kBadNodeNameStatus, "bad node name " + QuotedNodeName(name) + ": " + problem});
    if (fLink == nullptr)
        return Refuse(request, {kUnknownNodeStatus, "unknown node " + QuotedNodeName(name) + ": this daemon joins no "
                                                        "NATS system (--nats) and knows node \"" + fNode + "\" only"});
    RelayFailure failure;
    uint64 token;
    // The sink owns the request from here on, and this local reference keeps it alive after a
    // failed Request until the error has been sent. The empty second argument means no fallback
    // subject, and `token` goes unused because nothing here cancels the request.
    auto sink = std::make_shared<ToolAnswer>(request);
    if (!fLink->Request(subjectFor(CanonicalNodeName(name)), "", name, argument, sink, &token, &failure)) {
        BMessage error = MakeErrorReply(failure);
        request->SendReply(&error, static_cast<BHandler*>(nullptr), kAnswerTimeout); // the sink deletes it
    }
}

} // namespace kivel::relay::nodes
