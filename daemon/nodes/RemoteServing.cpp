#include "RemoteServing.h"

#include <functional>

#include "NatsConnection.h"
#include "NodeWire.h"
#include "RelayProtocol.h"
#include "RelayRequest.h"

namespace kivel::relay::nodes {

namespace {

// The answer to one request from another node goes back where it came from.
class RemoteReplyRoute : public AnswerRoute {
public:
    RemoteReplyRoute(RemoteServing& serving, std::string subject, NatsConnection& connection)
        : fServing(serving), fSubject(std::move(subject)), fConnection(connection)
    {
    }
    ~RemoteReplyRoute() override
    {
        if (!fAnswered)
            fServing.Forget(fSubject);
    }

    void Answer(BMessage* reply) override
    {
        if (fAnswered)
            return;
        fAnswered = true;
        fServing.Reply(fSubject, *reply, fConnection);
    }

private:
    RemoteServing& fServing;
    std::string fSubject;
    NatsConnection& fConnection;
    bool fAnswered = false;
};

} // namespace

RemoteServing::RemoteServing(NatsConnection& connection, std::string node, bigtime_t period,
                             std::shared_ptr<spdlog::logger> log)
    : fConnection(connection), fNode(std::move(node)), fPeriod(period), fLog(std::move(log))
{
}

void RemoteServing::Attach(std::shared_ptr<NodeMailbox> mailbox)
{
    std::deque<IncomingRequest> backlog;
    {
        std::lock_guard lock(fMutex);
        fMailboxes.push_back(mailbox);
        backlog.swap(fBacklog);
    }
    for (IncomingRequest& request : backlog) {
        NodeWork work = std::move(request);
        if (!mailbox->Push(std::move(work))) {
            const IncomingRequest& refused = std::get<IncomingRequest>(work);
            Forget(refused.replySubject);
            Answer(refused.replySubject, StoppingFailure(), *refused.connection);
        }
    }
}

void RemoteServing::Detach(const NodeMailbox* mailbox)
{
    std::lock_guard lock(fMutex);
    std::erase_if(fMailboxes, [&](const auto& attached) { return attached.get() == mailbox; });
}

void RemoteServing::OnRequest(natsMsg* message, NatsConnection& from)
{
    NatsConnection::OwnedMessage owned(message);
    std::string reply = natsMsg_GetReply(message) != nullptr ? natsMsg_GetReply(message) : "";
    auto envelope = std::make_unique<BMessage>();
    bool readable = Unflattened(natsMsg_GetData(message), static_cast<size_t>(natsMsg_GetDataLength(message)),
                                envelope.get());
    if (reply.empty()) {
        // Nobody could be answered: a publish, not a request.
        uint64 heldBack;
        if (fRepeats.Admit("no reply subject", system_time(), &heldBack))
            fLog->warn("a request from another node came without a reply subject; it is not delivered");
        return;
    }
    if (!readable)
        return Answer(reply,
                      {kMalformedEnvelopeStatus, "the request that came for node \"" + fNode + "\" over NATS is no message",
                       kUndelivered},
                      from);

    const char* fromNode = "";
    envelope->FindString(kFromNodeField, &fromNode);
    std::string key = std::string(fromNode) + ":" + std::to_string(envelope->FindInt32(kFromTeamField));
    std::shared_ptr<NodeMailbox> target;
    RelayFailure refusal;
    std::string announce; // the sender's prefix, when it has not heard this daemon's period yet
    WireToken announced;
    bool queued = false;
    {
        std::lock_guard lock(fMutex);
        if (fClosed) {
            refusal = fClosing;
        } else if (fServedCount >= kMaxOpenRequests) {
            refusal = {kBusyStatus,
                       "too much waits on node \"" + fNode + "\": " + std::to_string(kMaxOpenRequests)
                           + " requests from other nodes are open",
                       kUndelivered};
        } else {
            ++fServedCount;
            // Only another daemon listens for heartbeats; any other client's request is answered
            // all the same.
            std::string prefix;
            WireToken token;
            if (reply.rfind(kReplySubjectRoot, 0) == 0 && SplitReplySubject(reply, &prefix, &token)) {
                fServed[prefix].insert(token);
                // A sender's daemon, and a few bytes each: forgotten all at once past a bound,
                // which costs each sender one heartbeat more.
                if (fTold.size() >= kMaxTold && fTold.find(prefix) == fTold.end())
                    fTold.clear();
                if (fTold.insert(prefix).second) {
                    announce = prefix;
                    announced = token;
                }
            }
            if (fMailboxes.empty()) {
                fBacklog.push_back({std::move(envelope), reply, &from});
                queued = true;
            } else {
                target = fMailboxes[std::hash<std::string>{}(key) % fMailboxes.size()];
            }
        }
    }
    if (!announce.empty()) {
        // Its sender goes by this daemon's period from the moment it hears it; until then it
        // guesses, and a guess shorter than the period would give the request up too soon.
        BMessage beat(kHeartbeat);
        beat.AddInt64(kHeartbeatPeriodField, fPeriod);
        AddHeartbeatToken(&beat, announced);
        std::string bytes = Flattened(beat);
        fConnection.Publish(announce + "." + kHeartbeatToken, "", bytes.data(), bytes.size());
    }
    if (queued)
        return;
    if (!target)
        return Answer(reply, refusal, from);
    NodeWork work = IncomingRequest{std::move(envelope), reply, &from};
    if (!target->Push(std::move(work))) {
        // Its forwarder stops: the request was never delivered.
        Forget(reply);
        Answer(reply, StoppingFailure(), from);
    }
}

std::unique_ptr<AnswerRoute> RemoteServing::RouteFor(const IncomingRequest& request)
{
    return std::make_unique<RemoteReplyRoute>(*this, request.replySubject, *request.connection);
}

void RemoteServing::Reply(const std::string& replySubject, const BMessage& reply, NatsConnection& connection)
{
    Forget(replySubject);
    std::string bytes = Flattened(reply);
    int64 limit = connection.MaxPayload();
    if (limit > 0 && static_cast<int64>(bytes.size()) > limit) {
        // Dropped by the server otherwise, and its sender would wait for it in vain.
        // The server ran the request: only its answer is lost.
        bytes = Flattened(MakeErrorReply(
            OverNatsPayload("the answer from node \"" + fNode + "\"", bytes.size(), limit, true)));
    }
    Publish(replySubject, bytes, connection);
}

void RemoteServing::Answer(const std::string& replySubject, const RelayFailure& failure, NatsConnection& connection)
{
    // Each of these refusals comes before any forwarder has the request.
    RelayFailure refusal = failure;
    refusal.mayHaveRun = kUndelivered;
    Publish(replySubject, Flattened(MakeErrorReply(refusal)), connection);
}

void RemoteServing::Publish(const std::string& replySubject, const std::string& bytes, NatsConnection& connection)
{
    natsStatus status = connection.Publish(replySubject, "", bytes.data(), bytes.size());
    if (status == NATS_OK)
        return;
    // Its sender hears no more heartbeats for it, and gives it up on its own.
    uint64 heldBack;
    if (fRepeats.Admit("answer lost", system_time(), &heldBack))
        fLog->warn("cannot send an answer back to another node over NATS ({}){}", NatsText(status),
                   heldBack > 0 ? "; " + std::to_string(heldBack) + " more like it were not logged" : "");
}

void RemoteServing::Forget(const std::string& replySubject)
{
    std::string prefix;
    WireToken token;
    std::lock_guard lock(fMutex);
    if (fServedCount > 0)
        --fServedCount;
    if (!SplitReplySubject(replySubject, &prefix, &token))
        return;
    if (auto found = fServed.find(prefix); found != fServed.end()) {
        found->second.erase(token);
        if (found->second.empty())
            fServed.erase(found);
    }
}

void RemoteServing::Beat()
{
    // Each beat well below any payload limit, however many requests one sender has here.
    constexpr size_t kTokensPerBeat = 8192;
    std::vector<std::pair<std::string, BMessage>> beats;
    {
        std::lock_guard lock(fMutex);
        for (const auto& [prefix, tokens] : fServed) {
            size_t inBeat = 0;
            for (const WireToken& token : tokens) {
                if (inBeat++ % kTokensPerBeat == 0) {
                    beats.emplace_back(prefix + "." + kHeartbeatToken, BMessage(kHeartbeat));
                    beats.back().second.AddInt64(kHeartbeatPeriodField, fPeriod);
                }
                AddHeartbeatToken(&beats.back().second, token);
            }
        }
    }
    for (const auto& [subject, beat] : beats) {
        std::string bytes = Flattened(beat);
        fConnection.Publish(subject, "", bytes.data(), bytes.size());
    }
}

void RemoteServing::Close(const RelayFailure& why)
{
    std::deque<IncomingRequest> backlog;
    {
        std::lock_guard lock(fMutex);
        fClosed = true;
        fClosing = why;
        backlog.swap(fBacklog);
        fMailboxes.clear();
    }
    for (IncomingRequest& request : backlog) {
        Forget(request.replySubject);
        Answer(request.replySubject, why, *request.connection);
    }
}

} // namespace kivel::relay::nodes
