// Carries requests through one event loop: finds the server named in each envelope, forwards
// the request without waiting for it, and answers the envelope when the server's answer
// comes, or at once with an error reply when the request cannot be delivered.
//
// A forwarder lives on one looper, whose thread alone uses it (another thread only with the
// looper locked). The answers come to that looper: each open request is a handler on it.
// Servers are found through the roster once and then remembered, until a send to one fails
// or its connection is lost.
#ifndef KIVEL_DAEMON_FORWARDER_H
#define KIVEL_DAEMON_FORWARDER_H

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <Looper.h>
#include <Message.h>
#include <Messenger.h>

#include "RelayFailure.h"
#include "RequestReport.h"

namespace kivel::relay {

class RelayRequest;
class ServerLauncher;

// What every forwarder shares; it outlives them all.
struct RelayContext {
    std::string node;                  // this node's name
    const Reporter* reporter = nullptr;
    ServerLauncher* launcher = nullptr; // null without --launch
};

// One server signature, as a forwarder knows it.
struct ServerState {
    std::string signature;
    BMessenger messenger;
    bool known = false;                 // `messenger` was found and has not failed since
    bool launching = false;             // the launcher is starting it
    std::deque<RelayRequest*> waiting;  // requests held until it has started
    size_t open = 0;                    // requests it has and has not answered yet
};

class Forwarder {
public:
    Forwarder(BLooper* looper, const RelayContext& context);
    // Open requests must have been answered first (AnswerAll).
    ~Forwarder();
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    // Takes an envelope detached from its looper and relays its request.
    void Relay(BMessage* envelope);
    // Takes an envelope and answers it with the error reply of `failure`, unrelayed.
    void Refuse(BMessage* envelope, const RelayFailure& failure);
    // The answer to a request this forwarder sent; answers the envelope and deletes `request`.
    void Answered(RelayRequest* request, BMessage* reply);
    // A kLaunchResult from the launcher: sends the requests held for that server, or fails them.
    void LaunchFinished(const BMessage& result);
    // Answers every open request with the error reply of `failure`; how many there were.
    size_t AnswerAll(const RelayFailure& failure);

    // Where envelopes go whose server has to be started first, instead of being held here:
    // the application thread's forwarder leaves those to the loop that serves the signature,
    // so that the requests held while a server starts are all in one place, in order.
    void SetLaunchesElsewhere(std::function<void(BMessage* envelope)> handOver)
    {
        fLaunchesElsewhere = std::move(handOver);
    }

    size_t OpenCount() const { return fOpen.size(); }

    // How many requests this forwarder has finished, from any thread: with the count of
    // envelopes handed to it, how busy it is.
    uint64 Ended() const { return fEnded.load(std::memory_order_relaxed); }
    // Called by each request as it goes.
    void NoteEnded() { fEnded.fetch_add(1, std::memory_order_relaxed); }

private:
    // Reads the envelope into `request`'s info and request; false with `failure` when it is
    // malformed.
    bool Read(RelayRequest& request, RelayFailure* failure);
    void Route(std::unique_ptr<RelayRequest> request, bool mayLaunch);
    // No application with the server's signature runs: start it (holding the request until
    // it has registered), leave that to another forwarder, or answer that there is none.
    void NotRunning(std::unique_ptr<RelayRequest> request, ServerState& server, bool mayLaunch);
    status_t Send(RelayRequest* request, ServerState& server);
    // Answers a request that is not open (not attached, not held) with an error reply.
    void Fail(std::unique_ptr<RelayRequest> request, const RelayFailure& failure);
    // Ends an open request: detached from the looper and the server, reported, deleted.
    void Finish(RelayRequest* request, const Outcome& outcome);
    ServerState& StateFor(const std::string& signature);
    // Forgets a server that nothing refers to any longer; `server` may be gone afterwards.
    void ReleaseIfIdle(ServerState* server);

    BLooper* fLooper;
    const RelayContext& fContext;
    std::unordered_map<std::string, ServerState> fServers; // elements never move: see ServerState*
    std::unordered_set<RelayRequest*> fOpen;                // with a server, or held for a launch
    std::atomic<uint64> fEnded{0};
    std::function<void(BMessage*)> fLaunchesElsewhere;
};

} // namespace kivel::relay

#endif
