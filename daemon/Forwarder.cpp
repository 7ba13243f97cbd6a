#include "Forwarder.h"

#include <vector>

#include <Application.h>

#include "Envelope.h"
#include "loop/LooperCore.h"
#include "NatsReader.h"
#include "NodeName.h"
#include "NodeNames.h"
#include "NodeSystem.h"
#include "NodeWire.h"
#include "RelayProtocol.h"
#include "RelayRequest.h"
#include "ServerLauncher.h"
#include "Signature.h"

namespace kivel::relay {

namespace {

// A send never waits for the server: it goes on the loop's own connection to it, and the kit
// queues what the socket does not take at once. The timeout is a bound all the same.
constexpr bigtime_t kSendTimeout = 1000000;

// Whether a failure NATS or this daemon's link told (rather than the other daemon's error
// reply) means that no daemon ever had the request: nobody took it, or NATS refused it.
bool NeverTaken(status_t status)
{
    return status == kNoNodeDaemonStatus || status == kNodeRefusedStatus;
}

} // namespace

Forwarder::Forwarder(BLooper* looper, const RelayContext& context, bool servesOtherNodes, size_t lane)
    : fLooper(looper), fContext(context)
{
    if (fContext.stats != nullptr)
        fStats = fContext.stats->NewShard();
    fLooper->AddHandler(&fStrayHandler);
    if (platform::LooperCore* core = platform::LooperCore::Of(*fLooper)) {
        fLooperPort = core->Port();
        core->SetFrameTap(this);
    }
    if (be_app != nullptr)
        fApplicationPort = platform::LooperCore::Of(*be_app)->Port();
    if (fContext.nodes != nullptr) {
        fLooper->AddHandler(&fNodeWorkHandler);
        fMailbox = fContext.nodes->Attach(BMessenger(&fNodeWorkHandler, fLooper), servesOtherNodes, lane);
        fMailbox->SetDirect(fLooper, [this] { NodeWork(); });
    }
}

Forwarder::~Forwarder()
{
    if (fMailbox) {
        fContext.nodes->Detach(fMailbox);
        AnswerWaiting(fMailbox->Close(), MakeErrorReply(StoppingFailure()));
        fLooper->RemoveHandler(&fNodeWorkHandler);
    }
    AnswerAll(StoppingFailure());
    if (platform::LooperCore* core = platform::LooperCore::Of(*fLooper))
        core->SetFrameTap(nullptr);
    fLooper->RemoveHandler(&fStrayHandler);
}

size_t Forwarder::AnswerWaiting(std::deque<nodes::NodeWork> waiting, const BMessage& error)
{
    // Answers that came for requests of this forwarder are let be: the requests themselves
    // are answered by whoever empties the mailbox.
    size_t answered = 0;
    for (nodes::NodeWork& work : waiting) {
        if (auto* incoming = std::get_if<nodes::IncomingRequest>(&work)) {
            BMessage copy(error);
            fContext.nodes->RouteFor(*incoming, *fMailbox)->Answer(&copy);
            ++answered;
        }
    }
    return answered;
}

void Forwarder::NodeWorkHandler::MessageReceived(BMessage* message)
{
    // Ours only when the mailbox posted it, never from another process.
    if (message->what == nodes::kNodeWork && !message->IsSourceRemote())
        fForwarder.NodeWork();
    else
        RefuseNonEnvelope(message);
}

std::string Forwarder::ServerText(const std::string& signature, const ServerState& server) const
{
    std::string text = signature;
    if (server.messenger.Team() >= 0)
        text += " (team " + std::to_string(server.messenger.Team()) + ")";
    return text + " on node \"" + fContext.node + "\"";
}

bool Forwarder::Read(RelayRequest& request, RelayFailure* failure)
{
    EnvelopeContent content;
    bool readable = ReadEnvelope(request.Envelope(), &content, &request.Request(), failure);
    RequestInfo& info = request.Info();
    if (content.node != nullptr)
        info.node = content.node;
    if (content.signature != nullptr)
        info.signature = content.signature;
    info.what = request.Request().what;
    request.bytes = static_cast<size_t>(request.Request().FlattenedSize());
    if (fStats) {
        // Counted under this node's own name however the client named it; this node's name
        // is not copied for every request.
        if (IsThisNode(fContext.node, info.node.c_str()))
            request.counted = fStats->Started(fContext.node, info.signature, info.what, request.bytes);
        else
            request.counted = fStats->Started(CanonicalNodeName(info.node), info.signature, info.what, request.bytes);
    }
    if (readable && fContext.reporter->WantsBodies()) {
        info.bodySize = static_cast<int64>(request.bytes);
        if (request.bytes <= kMaxMonitorBodyBytes)
            info.body = std::make_shared<const BMessage>(request.Request());
    }
    // All that is needed of it now is its reply route, which emptying it keeps: a request
    // held long (for a server that reads and never answers) costs its copy alone.
    request.Envelope().MakeEmpty();
    return readable;
}

void Forwarder::Refuse(BMessage* envelope, const RelayFailure& failure)
{
    auto request = std::make_unique<RelayRequest>(*this, envelope);
    RelayFailure ignored;
    Read(*request, &ignored);
    Fail(std::move(request), failure);
}

void Forwarder::Relay(BMessage* envelope)
{
    Deliver(std::make_unique<RelayRequest>(*this, envelope));
}

void Forwarder::Deliver(std::unique_ptr<RelayRequest> request)
{
    RelayFailure failure;
    if (!Read(*request, &failure))
        return Fail(std::move(request), failure);
    const RequestInfo& info = request->Info();
    if (!IsThisNode(fContext.node, info.node.c_str())) {
        // What another node sent here is for this node (one for any node came here because
        // this one serves it): it goes no further.
        if (request->FromOtherNode() && info.node != kAnyNode)
            return Fail(std::move(request), {kUnknownNodeStatus, "unknown node " + QuotedNodeName(info.node)
                                                                     + ": the request came over NATS to node \""
                                                                     + fContext.node + "\"",
                                                  kUndelivered});
        if (!request->FromOtherNode()) {
            if (platform::SameSignature(info.signature.c_str(), kDaemonSignature))
                return Fail(std::move(request), {kSelfStatus, "the relay daemon relays no requests to itself", kUndelivered});
            if (IsNodeChoice(info.node.c_str())) {
                // Served here when it runs here, without a word to NATS.
                if (info.node == kAnyNode && RunsHere(info.signature))
                    return Route(std::move(request), true);
                return SendToChoice(std::move(request));
            }
            return SendToNode(std::move(request));
        }
    }
    if (platform::SameSignature(info.signature.c_str(), kDaemonSignature))
        return Fail(std::move(request), {kSelfStatus, "the relay daemon relays no requests to itself", kUndelivered});
    Route(std::move(request), true);
}

void Forwarder::SendToNode(std::unique_ptr<RelayRequest> request)
{
    const RequestInfo& info = request->Info();
    std::string problem;
    if (!CheckNodeName(info.node, &problem))
        return Fail(std::move(request),
                    {kBadNodeNameStatus, "bad node name " + QuotedNodeName(info.node) + ": " + problem, kUndelivered});
    if (fContext.nodes == nullptr || !fContext.nodes->Linked())
        return Fail(std::move(request), {kUnknownNodeStatus, "unknown node " + QuotedNodeName(info.node)
                                                                 + ": this relay reaches node \"" + fContext.node
                                                                 + "\" only (it joins no NATS system: --nats)",
                                                  kUndelivered});
    std::string target = info.signature + " on node " + QuotedNodeName(info.node);
    std::string refusal;
    request->charge = fContext.budget->Take(
        fContext.budget->ServerUsage(info.signature + "@" + CanonicalNodeName(info.node)), request->bytes, &refusal);
    if (!request->charge)
        return Fail(std::move(request), {kBusyStatus, "too much waits for " + target + ": " + refusal, kUndelivered});

    RelayFailure failure;
    if (!PublishToNode(request, info.node, &failure))
        return Fail(std::move(request), failure);
}

bool Forwarder::PublishToNode(std::unique_ptr<RelayRequest>& request, const std::string& node, RelayFailure* failure)
{
    const RequestInfo& info = request->Info();
    // The request goes as its client sent it, in an envelope that says where it comes from.
    BMessage envelope(kEnvelope);
    envelope.AddString(kServerNodeField, node.c_str());
    envelope.AddString(kServerSignatureField, info.signature.c_str());
    envelope.AddMessage(kClientMessageField, &request->Request());
    envelope.AddString(nodes::kFromNodeField, fContext.node.c_str());
    envelope.AddInt32(nodes::kFromTeamField, info.client);
    std::string payload = nodes::Flattened(envelope);
    int64 limit = fContext.nodes->MaxPayload();
    if (limit > 0 && static_cast<int64>(payload.size()) > limit) {
        *failure = OverNatsPayload("the request for " + info.signature + " on node " + QuotedNodeName(node),
                                   payload.size(), limit);
        return false;
    }
    uint64 token;
    if (!fContext.nodes->Send(node, info.signature, std::move(payload), fMailbox, &token, failure))
        return false;
    request->SentToNode(token);
    fWithNodes.emplace(token, request.get());
    Open(std::move(request));
    return true;
}

bool Forwarder::RunsHere(const std::string& signature)
{
    Servers::iterator entry = StateFor(signature);
    ServerState& server = entry->second;
    if (server.known || server.launching)
        return true;
    uint64 readings = fContext.nodes != nullptr ? fContext.nodes->RosterReadings() : 0;
    if (readings != 0) {
        if (auto seen = fNotHere.find(entry->first); seen != fNotHere.end() && seen->second == readings) {
            ReleaseIfIdle(entry);
            return false;
        }
    }
    status_t found;
    server.messenger = BMessenger(entry->first.c_str(), -1, &found);
    if (found == B_OK) {
        server.known = true;
        fNotHere.erase(entry->first);
        return true;
    }
    if (readings != 0) {
        // A few bytes a signature asked for: cleared rather than bounded one by one.
        if (fNotHere.size() >= 1024)
            fNotHere.clear();
        fNotHere[entry->first] = readings;
    }
    ReleaseIfIdle(entry);
    return false;
}

void Forwarder::SendToChoice(std::unique_ptr<RelayRequest> request)
{
    const RequestInfo& info = request->Info();
    std::vector<std::string> names;
    bool any = false;
    std::string problem;
    if (!ParseNodeList(info.node, &names, &any, &problem))
        return Fail(std::move(request), {kBadNodeNameStatus, "bad node name " + QuotedNodeName(info.node) + ": " + problem, kUndelivered});
    NodeChoice choice;
    if (any) {
        // Here first when it runs here (looked at before), then wherever it runs, then here
        // again when it can be started here.
        choice.candidates.push_back({kAnyNode});
        // Kept only when it could serve: else the request need not be kept for it.
        if (fContext.launcher != nullptr && fContext.launcher->CanLaunch(info.signature))
            choice.candidates.push_back({fContext.node, true, true});
    }
    for (const std::string& name : names) {
        std::string problem;
        if (IsThisNode(fContext.node, name.c_str())) {
            choice.candidates.push_back({name, true, true});
            continue;
        }
        if (!CheckNodeName(name, &problem))
            return Fail(std::move(request),
                        {kBadNodeNameStatus, "bad node name " + QuotedNodeName(name) + " in "
                                                 + QuotedNodeName(info.node) + ": " + problem,
                         kUndelivered});
        choice.candidates.push_back({name});
    }
    std::string refusal;
    request->charge = fContext.budget->Take(
        fContext.budget->ServerUsage(info.signature + "@" + CanonicalNodeName(info.node)), request->bytes, &refusal);
    if (!request->charge)
        return Fail(std::move(request), {kBusyStatus, "too much waits for " + info.signature + " on "
                                                          + QuotedNodeName(info.node) + ": " + refusal,
                                          kUndelivered});
    TryCandidates(std::move(request), std::move(choice));
}

void Forwarder::TryCandidates(std::unique_ptr<RelayRequest> request, NodeChoice choice)
{
    const std::string signature = request->Info().signature;
    bool linked = fContext.nodes != nullptr && fContext.nodes->Linked();
    while (choice.next < choice.candidates.size()) {
        const Candidate candidate = choice.candidates[choice.next++];
        if (choice.kept)
            request->Request() = *choice.kept;
        else if (choice.next < choice.candidates.size())
            choice.kept = std::make_shared<const BMessage>(request->Request());
        if (candidate.here) {
            if (RunsHere(signature)
                || (candidate.launch && fContext.launcher != nullptr && fContext.launcher->CanLaunch(signature)))
                return Route(std::move(request), candidate.launch);
            choice.last = {kNoServerStatus, "no application with signature " + signature + " runs on node \""
                                                + fContext.node + "\"",
                           kUndelivered};
            continue;
        }
        if (!linked) {
            choice.last = {kUnknownNodeStatus, "this relay reaches node \"" + fContext.node
                                                   + "\" only (it joins no NATS system: --nats)",
                           kUndelivered};
            continue;
        }
        if (candidate.node != kAnyNode && fContext.nodes->SilentSince(candidate.node) != 0) {
            choice.last = {kNodeGoneStatus,
                           "the relay daemon of node " + QuotedNodeName(candidate.node) + " has not been heard from",
                           kUndelivered};
            continue;
        }
        RelayRequest* raw = request.get();
        // Its end is told as for any node's when nobody there had it, whatever is left to try.
        bool followed = choice.next < choice.candidates.size() || request->Info().node == kAnyNode;
        // Sent nowhere when this fails, so the next may have it.
        if (PublishToNode(request, candidate.node, &choice.last)) {
            if (followed)
                fChoices.emplace(raw, std::move(choice));
            return;
        }
        if (choice.last.status == kTooLargeStatus)
            break; // as large for every node
    }
    const std::string& asked = request->Info().node;
    RelayFailure failure = choice.last;
    if (asked == kAnyNode && failure.status == kNoNodeDaemonStatus)
        failure.status = kNoServerStatus; // nobody runs it, as when only this node was asked
    if (asked == kAnyNode)
        failure.reason = "no node runs an application with signature " + signature + " that takes the request ("
                         + failure.reason + ")";
    else if (choice.candidates.size() > 1)
        failure.reason = "none of the nodes " + QuotedNodeName(asked) + " takes the request for " + signature
                         + " (the last: " + failure.reason + ")";
    Fail(std::move(request), failure);
}

void Forwarder::RelayIncoming(nodes::IncomingRequest incoming)
{
    BMessage* envelope = incoming.envelope.release();
    const char* from = nullptr;
    int32 team = -1;
    envelope->FindString(nodes::kFromNodeField, &from);
    envelope->FindInt32(nodes::kFromTeamField, &team);
    auto request = std::make_unique<RelayRequest>(*this, envelope, fContext.nodes->RouteFor(incoming, *fMailbox));
    request->Info().fromNode = from != nullptr && *from != '\0' ? from : "?";
    request->Info().client = team;
    Deliver(std::move(request));
}

void Forwarder::NodeWork()
{
    if (!fMailbox)
        return;
    for (nodes::NodeWork& work : fMailbox->Take()) {
        if (auto* incoming = std::get_if<nodes::IncomingRequest>(&work)) {
            RelayIncoming(std::move(*incoming));
        } else {
            auto& answer = std::get<nodes::OutgoingAnswer>(work);
            NodeAnswered(answer.token, std::move(answer.answer));
        }
    }
}

void Forwarder::NodeAnswered(uint64 token, nodes::NodeAnswer answer)
{
    auto found = fWithNodes.find(token);
    if (found == fWithNodes.end())
        return;
    std::unique_ptr<RelayRequest> owned = TakeOpen(found->second);
    if (!owned)
        return;
    if (answer.status == kNoNodeDaemonStatus)
        answer.reason += " (no daemon there runs " + owned->Info().signature + " or can start it)";
    if (!fChoices.empty()) {
        if (auto choice = fChoices.find(owned.get()); choice != fChoices.end()) {
            NodeChoice moving = std::move(choice->second);
            fChoices.erase(choice);
            // Never twice: it goes on only when it certainly reached no server where it went.
            if (answer.reply ? CertainlyNotDelivered(*answer.reply) : NeverTaken(answer.status)) {
                moving.last = {answer.status, answer.reason, kUndelivered};
                if (answer.reply) {
                    const char* reason = "";
                    moving.last.status = answer.reply->FindInt32(kStatusField);
                    answer.reply->FindString(kReasonField, &reason);
                    moving.last.reason = reason;
                }
                return TryCandidates(std::move(owned), std::move(moving));
            }
        }
    }
    Outcome outcome;
    if (answer.reply) {
        // The other side's answer, its daemon's error reply included, goes back as it came;
        // the report here tells the failure all the same.
        outcome.reply = answer.reply->what;
        if (answer.reply->what == kErrorReply) {
            const char* reason = "";
            answer.reply->FindInt32(kStatusField, &outcome.status);
            answer.reply->FindString(kReasonField, &reason);
            outcome.reason = reason;
            // A daemon of an older version does not say whether it ran: it may have.
            if (!answer.reply->HasBool(kMayHaveRunField))
                answer.reply->AddBool(kMayHaveRunField, true);
        }
        owned->Answer(answer.reply.get());
        Report(*owned, outcome, *answer.reply);
    } else {
        outcome = {answer.status, kErrorReply, answer.reason};
        // NATS's word that nobody took it, or its refusal, is certain whatever the link said.
        BMessage error = MakeErrorReply(
            {answer.status, answer.reason, NeverTaken(answer.status) ? kUndelivered : answer.mayHaveRun});
        owned->Answer(&error);
        Report(*owned, outcome, error);
    }
}

void Forwarder::Route(std::unique_ptr<RelayRequest> request, bool mayLaunch)
{
    Servers::iterator entry = StateFor(request->Info().signature);
    ServerState& server = entry->second;
    if (!request->charge) {
        std::string refusal;
        request->charge = fContext.budget->Take(server.usage, request->bytes, &refusal);
        if (!request->charge) {
            Fail(std::move(request), {kBusyStatus, "too much waits for " + ServerText(entry->first, server)
                                                       + ": " + refusal,
                                   kUndelivered});
            return ReleaseIfIdle(entry);
        }
    }
    if (server.launching) {
        server.waiting.push_back(request.get());
        return Open(std::move(request));
    }
    // A remembered server may have ended since: when sending to it fails, it is looked up
    // once more, and only a failure of a fresh one is the client's answer.
    for (bool fresh = false;;) {
        if (!server.known) {
            status_t found;
            server.messenger = BMessenger(entry->first.c_str(), -1, &found);
            if (found != B_OK)
                return NotRunning(std::move(request), entry, mayLaunch);
            server.known = true;
            fresh = true;
        }
        if (!request->FromOtherNode() && server.messenger.Team() == request->Info().client) {
            // Delivered, it would wait in the sender's own queue, which the sender does not
            // read while it waits for this answer: nobody would ever answer it.
            Fail(std::move(request), {kOwnSenderStatus, "the request would reach its own sender: "
                                                            + ServerText(entry->first, server)
                                                            + " is the team that sent it",
                                      kUndelivered});
            return ReleaseIfIdle(entry);
        }
        status_t status = Send(*request, server);
        if (status == B_OK) {
            ++server.open;
            return Open(std::move(request));
        }
        server.known = false;
        if (fresh) {
            // A server whose listen queue is full takes no connection now; the loop does not
            // wait for it (it serves everyone else), so the client hears why at once.
            std::string why = status == B_WOULD_BLOCK
                                  ? "it takes no connections now (its queue is full; it may be stopped)"
                                  : status_text(status);
            // A send that failed queued nothing: the server never had the request.
            Fail(std::move(request),
                 {status, "cannot send to " + ServerText(entry->first, server) + ": " + why, kUndelivered});
            return ReleaseIfIdle(entry);
        }
    }
}

void Forwarder::NotRunning(std::unique_ptr<RelayRequest> request, Servers::iterator entry, bool mayLaunch)
{
    ServerState& server = entry->second;
    if (!mayLaunch || fContext.launcher == nullptr) {
        // Subscribed for it still, it seems: the roster may have changed unseen.
        if (request->FromOtherNode())
            fContext.nodes->RecheckServed();
        Fail(std::move(request), {kNoServerStatus, "no application with signature " + entry->first
                                                       + " runs on node \"" + fContext.node + "\"",
                                   kUndelivered});
    } else if (fContext.launcher->Launch(entry->first, BMessenger(fLooper))) {
        server.launching = true;
        server.waiting.push_back(request.get());
        return Open(std::move(request));
    } else {
        Fail(std::move(request), {kBusyStatus, "too many servers are being started at once", kUndelivered});
    }
    ReleaseIfIdle(entry);
}

status_t Forwarder::Send(RelayRequest& request, ServerState& server)
{
    fLooper->AddHandler(&request);
    status_t status = server.messenger.SendMessage(&request.Request(), &request, kSendTimeout);
    if (status != B_OK) {
        fLooper->RemoveHandler(&request);
        return status;
    }
    request.Sent();
    return B_OK;
}

void Forwarder::Open(std::unique_ptr<RelayRequest> request)
{
    const RelayRequest* key = request.get();
    fOpen.emplace(key, std::move(request));
}

std::unique_ptr<RelayRequest> Forwarder::TakeOpen(RelayRequest* request)
{
    auto found = fOpen.find(request);
    if (found == fOpen.end())
        return nullptr;
    std::unique_ptr<RelayRequest> owned = std::move(found->second);
    fOpen.erase(found);
    if (owned->Forwarded()) {
        fLooper->RemoveHandler(owned.get());
        if (auto server = fServers.find(owned->Info().signature); server != fServers.end())
            --server->second.open;
    }
    if (owned->NodeToken() != 0)
        fWithNodes.erase(owned->NodeToken());
    return owned;
}

void Forwarder::Answered(RelayRequest* request, BMessage* reply)
{
    std::unique_ptr<RelayRequest> owned = TakeOpen(request);
    if (!owned)
        return;
    const std::string& signature = owned->Info().signature;
    auto server = fServers.find(signature);
    Outcome outcome;
    if (reply->what == B_NO_REPLY && reply->HasInt32(kLostConnectionField)) {
        // Lost, not dropped: the server ended or hung up with the request unanswered.
        std::string who = server != fServers.end() ? ServerText(signature, server->second) : signature;
        outcome = {kServerGoneStatus, kErrorReply, "the server " + who + " went away before answering"};
        if (server != fServers.end())
            server->second.known = false;
        // It had the request, and may have done what it asked before it went.
        BMessage error = MakeErrorReply({outcome.status, outcome.reason, true});
        owned->Answer(&error);
        Report(*owned, outcome, error);
    } else {
        // The server's own answer, a B_NO_REPLY for a request it dropped included, goes back
        // exactly as it came.
        outcome.reply = reply->what;
        owned->Answer(reply);
        Report(*owned, outcome, *reply);
    }
    if (server != fServers.end())
        ReleaseIfIdle(server);
}

void Forwarder::LaunchFinished(const BMessage& result)
{
    const char* signature = nullptr;
    const char* reason = "";
    if (result.FindString(kLaunchSignatureField, &signature) != B_OK)
        return;
    result.FindString(kLaunchReasonField, &reason);
    status_t status = result.FindInt32(kLaunchStatusField);
    auto found = fServers.find(signature);
    if (found == fServers.end() || !found->second.launching)
        return;
    std::string name = found->first;
    found->second.launching = false;
    std::deque<RelayRequest*> held;
    held.swap(found->second.waiting);
    // Each Route may forget the server or find it anew: nothing of it is kept across them.
    for (RelayRequest* raw : held) {
        std::unique_ptr<RelayRequest> request = TakeOpen(raw);
        if (!request)
            continue;
        if (status == B_OK)
            Route(std::move(request), false); // it runs now; it is not started twice
        else
            Fail(std::move(request), {status, reason, kUndelivered});
    }
    ReleaseIfIdle(name);
}

size_t Forwarder::AnswerAll(const RelayFailure& failure)
{
    auto open = std::move(fOpen);
    fOpen.clear();
    fWithNodes.clear();
    fChoices.clear();
    // Requests from other nodes not taken yet are answered too: they reached no server.
    RelayFailure held = failure;
    held.mayHaveRun = false;
    size_t undelivered = fMailbox ? AnswerWaiting(fMailbox->Take(), MakeErrorReply(held)) : 0;
    // What a server or another node has may have run; what waits for a launch has not.
    RelayFailure delivered = failure;
    delivered.mayHaveRun = true;
    BMessage heldError = MakeErrorReply(held);
    BMessage deliveredError = MakeErrorReply(delivered);
    // Those relayed frame to frame first, while their servers' counts still hold them.
    size_t cut = AnswerAllCut(delivered);
    for (auto& [signature, server] : fServers) {
        server.waiting.clear();
        server.launching = false;
        server.open = 0;
    }
    for (auto& [key, request] : open) {
        if (request->Forwarded())
            fLooper->RemoveHandler(request.get());
        bool sent = request->Forwarded() || request->NodeToken() != 0;
        if (request->NodeToken() != 0)
            fContext.nodes->Cancel(*fMailbox, request->NodeToken());
        BMessage error = sent ? deliveredError : heldError;
        request->Answer(&error);
        Report(*request, {failure.status, kErrorReply, failure.reason}, error);
    }
    for (auto server = fServers.begin(); server != fServers.end();) {
        auto next = std::next(server);
        ReleaseIfIdle(server);
        server = next;
    }
    return open.size() + undelivered + cut;
}

void Forwarder::Fail(std::unique_ptr<RelayRequest> request, const RelayFailure& failure)
{
    BMessage error = MakeErrorReply(failure);
    request->Answer(&error);
    Report(*request, {failure.status, kErrorReply, failure.reason}, error);
}

void Forwarder::Report(const RelayRequest& request, const Outcome& outcome, const BMessage& answer)
{
    if (request.counted != nullptr)
        fStats->Finished(request.counted, outcome.status, outcome.reply, static_cast<size_t>(answer.FlattenedSize()),
                         static_cast<uint64>(system_time() - request.Info().arrival));
    fContext.reporter->Finished(request.Info(), outcome, &answer);
}

Forwarder::Servers::iterator Forwarder::StateFor(const std::string& signature)
{
    auto [entry, inserted] = fServers.try_emplace(signature);
    if (inserted)
        entry->second.usage = fContext.budget->ServerUsage(signature);
    return entry;
}

void Forwarder::ReleaseIfIdle(Servers::iterator entry)
{
    const ServerState& server = entry->second;
    if (!server.known && !server.launching && server.open == 0 && server.waiting.empty())
        fServers.erase(entry);
}

void Forwarder::ReleaseIfIdle(const std::string& signature)
{
    if (auto entry = fServers.find(signature); entry != fServers.end())
        ReleaseIfIdle(entry);
}

void Forwarder::TurnBegins()
{
    nodes::NatsReader::HoldWrites();
}

void Forwarder::TurnEnds()
{
    nodes::NatsReader::WriteHeld();
}

} // namespace kivel::relay
