#include "Forwarder.h"

#include <vector>

#include "Envelope.h"
#include "NodeName.h"
#include "RelayProtocol.h"
#include "RelayRequest.h"
#include "ServerLauncher.h"

namespace kivel::relay {

namespace {

// Requests one server may have unanswered, or held while it starts, before further ones are
// refused as busy: a stuck server must not let the daemon grow without bound.
constexpr size_t kMaxOpenPerServer = 16384;
// A send never waits for the server: it goes on the loop's own connection to it, and the kit
// queues what the socket does not take at once. The timeout is a bound all the same.
constexpr bigtime_t kSendTimeout = 1000000;
// What the kit adds to the B_NO_REPLY that says a connection was lost, not that the server
// dropped the request.
constexpr const char* kLostConnectionField = "be:error";

std::string ServerText(const ServerState& server, const std::string& node)
{
    std::string text = server.signature;
    if (server.messenger.Team() >= 0)
        text += " (team " + std::to_string(server.messenger.Team()) + ")";
    return text + " on node \"" + node + "\"";
}

} // namespace

Forwarder::Forwarder(BLooper* looper, const RelayContext& context) : fLooper(looper), fContext(context) {}

Forwarder::~Forwarder()
{
    AnswerAll({kStoppingStatus, "the relay daemon stops"});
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
    auto request = std::make_unique<RelayRequest>(*this, envelope);
    RelayFailure failure;
    if (!Read(*request, &failure))
        return Fail(std::move(request), failure);
    const RequestInfo& info = request->Info();
    if (!IsThisNode(fContext.node, info.node.c_str()))
        return Fail(std::move(request),
                    {kUnknownNodeStatus, "unknown node \"" + info.node + "\": this relay reaches node \""
                                             + fContext.node + "\" only"});
    if (info.signature == kDaemonSignature)
        return Fail(std::move(request), {kSelfStatus, "the relay daemon relays no requests to itself"});
    Route(std::move(request), true);
}

void Forwarder::Route(std::unique_ptr<RelayRequest> request, bool mayLaunch)
{
    ServerState& server = StateFor(request->Info().signature);
    if (server.open + server.waiting.size() >= kMaxOpenPerServer) {
        Fail(std::move(request), {kBusyStatus, std::to_string(kMaxOpenPerServer) + " requests wait for "
                                                   + ServerText(server, fContext.node) + " already"});
        return ReleaseIfIdle(&server);
    }
    if (server.launching) {
        request->server = &server;
        fOpen.insert(request.get());
        server.waiting.push_back(request.release());
        return;
    }
    // A remembered server may have ended since: when sending to it fails, it is looked up
    // once more, and only a failure of a fresh one is the client's answer.
    for (bool fresh = false;;) {
        if (!server.known) {
            status_t found;
            server.messenger = BMessenger(server.signature.c_str(), -1, &found);
            if (found != B_OK)
                return NotRunning(std::move(request), server, mayLaunch);
            server.known = true;
            fresh = true;
        }
        status_t status = Send(request.get(), server);
        if (status == B_OK) {
            request.release(); // open now; Answered or AnswerAll ends it
            return;
        }
        server.known = false;
        if (fresh) {
            Fail(std::move(request), {status, "cannot send to " + ServerText(server, fContext.node) + ": "
                                                  + status_text(status)});
            return ReleaseIfIdle(&server);
        }
    }
}

void Forwarder::NotRunning(std::unique_ptr<RelayRequest> request, ServerState& server, bool mayLaunch)
{
    if (!mayLaunch || fContext.launcher == nullptr) {
        Fail(std::move(request), {kNoServerStatus, "no application with signature " + server.signature
                                                       + " runs on node \"" + fContext.node + "\""});
    } else if (fLaunchesElsewhere) {
        fLaunchesElsewhere(request->TakeEnvelope());
    } else if (fContext.launcher->Launch(server.signature, BMessenger(fLooper))) {
        server.launching = true;
        request->server = &server;
        fOpen.insert(request.get());
        server.waiting.push_back(request.release());
        return;
    } else {
        Fail(std::move(request), {kBusyStatus, "too many servers are being started at once"});
    }
    ReleaseIfIdle(&server);
}

status_t Forwarder::Send(RelayRequest* request, ServerState& server)
{
    fLooper->AddHandler(request);
    status_t status = server.messenger.SendMessage(&request->Request(), request, kSendTimeout);
    if (status != B_OK) {
        fLooper->RemoveHandler(request);
        return status;
    }
    request->server = &server;
    request->forwarded = true;
    ++server.open;
    fOpen.insert(request);
    return B_OK;
}

void Forwarder::Answered(RelayRequest* request, BMessage* reply)
{
    ServerState& server = *request->server;
    Outcome outcome;
    if (reply->what == B_NO_REPLY && reply->HasInt32(kLostConnectionField)) {
        // Lost, not dropped: the server ended or hung up with the request unanswered.
        outcome = {kServerGoneStatus, kErrorReply,
                   "the server " + ServerText(server, fContext.node) + " went away before answering"};
        server.known = false;
        BMessage error = MakeErrorReply({outcome.status, outcome.reason});
        request->Answer(&error);
    } else {
        // The server's own answer, a B_NO_REPLY for a request it dropped included, goes back
        // exactly as it came.
        outcome.reply = reply->what;
        request->Answer(reply);
    }
    Finish(request, outcome);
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
    std::string name = signature;
    ServerState& server = found->second;
    server.launching = false;
    std::deque<RelayRequest*> held;
    held.swap(server.waiting);
    for (RelayRequest* raw : held) {
        fOpen.erase(raw);
        raw->server = nullptr;
        std::unique_ptr<RelayRequest> request(raw);
        if (status == B_OK)
            Route(std::move(request), false); // it runs now; it is not started twice
        else
            Fail(std::move(request), {status, reason});
    }
    if (auto again = fServers.find(name); again != fServers.end())
        ReleaseIfIdle(&again->second);
}

size_t Forwarder::AnswerAll(const RelayFailure& failure)
{
    for (auto& [signature, server] : fServers) {
        server.waiting.clear(); // each of them is in fOpen too
        server.launching = false;
    }
    std::vector<RelayRequest*> open(fOpen.begin(), fOpen.end());
    BMessage error = MakeErrorReply(failure);
    for (RelayRequest* request : open) {
        request->Answer(&error);
        Finish(request, {failure.status, kErrorReply, failure.reason});
    }
    return open.size();
}

void Forwarder::Fail(std::unique_ptr<RelayRequest> request, const RelayFailure& failure)
{
    BMessage error = MakeErrorReply(failure);
    request->Answer(&error);
    fContext.reporter->Finished(request->Info(), {failure.status, kErrorReply, failure.reason});
}

void Forwarder::Finish(RelayRequest* request, const Outcome& outcome)
{
    ServerState* server = request->server;
    if (request->forwarded) {
        fLooper->RemoveHandler(request);
        --server->open;
    }
    fOpen.erase(request);
    fContext.reporter->Finished(request->Info(), outcome);
    delete request;
    if (server != nullptr)
        ReleaseIfIdle(server);
}

ServerState& Forwarder::StateFor(const std::string& signature)
{
    auto [it, inserted] = fServers.try_emplace(signature);
    if (inserted)
        it->second.signature = signature;
    return it->second;
}

void Forwarder::ReleaseIfIdle(ServerState* server)
{
    if (!server->known && !server->launching && server->open == 0 && server->waiting.empty()) {
        std::string key = server->signature; // the element's own key goes with it
        fServers.erase(key);
    }
}

} // namespace kivel::relay
