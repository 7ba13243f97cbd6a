// Carries requests through one event loop: finds the server named in each envelope, forwards
// the request without waiting for it, and answers the envelope when the server's answer
// comes, or at once with an error reply when the request cannot be delivered.
//
// Every loop of the daemon has a forwarder of its own, for the envelopes that loop reads, and
// each keeps what it knows of the servers to itself; only the caps on what may be held for
// open requests are shared (RequestBudget). Requests for a server that --launch is starting
// wait in the forwarder that read them, each forwarder having asked the launcher itself.
//
// A request for another node goes to that node's daemon over NATS (see nodes/NodeSystem.h),
// and one that another node's daemon passed on is delivered here exactly as a client's is,
// its answer going back over NATS. What the NATS side has for a forwarder waits in its
// mailbox; the NATS thread that brought it takes it itself when the looper's lock comes at
// once, else the forwarder's own handler on the looper is woken to take it.
//
// A forwarder lives on one looper, whose thread alone uses it (another thread only with the
// looper locked). The answers come to that looper: each request with a server is a handler
// on it. Servers are found through the roster once and then remembered, until a send to one
// fails or its connection is lost. The common request, for a server it knows, takes a
// shorter road, frame to frame, without a handler of its own (ForwarderCutThrough.cpp).
#ifndef KIVEL_DAEMON_FORWARDER_H
#define KIVEL_DAEMON_FORWARDER_H

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <Looper.h>
#include <Message.h>
#include <Messenger.h>

#include "Connection.h"
#include "loop/FrameTap.h"

#include "NodeMailbox.h"
#include "RelayContext.h"
#include "RelayFailure.h"
#include "RelayStats.h"
#include "RequestBudget.h"
#include "RequestReport.h"

namespace kivel::relay {

class RelayRequest;

class Forwarder : private platform::FrameTap {
public:
    // With `servesOtherNodes` the forwarder also delivers requests from other nodes; its own
    // requests for other nodes go on the NATS connection `lane` (see NodeSystem::Attach).
    Forwarder(BLooper* looper, const RelayContext& context, bool servesOtherNodes = true, size_t lane = 0);
    // Answers what is still open with the stopping error reply.
    ~Forwarder();
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    // Takes an envelope detached from its looper and relays its request.
    void Relay(BMessage* envelope);
    // Takes an envelope and answers it with the error reply of `failure`, unrelayed.
    void Refuse(BMessage* envelope, const RelayFailure& failure);
    // The answer to `request`, which this forwarder sent: answers the envelope and deletes
    // the request.
    void Answered(RelayRequest* request, BMessage* reply);
    // A kLaunchResult from the launcher: sends the requests held for that server, or fails them.
    void LaunchFinished(const BMessage& result);
    // Answers every open request with the error reply of `failure`; how many there were.
    size_t AnswerAll(const RelayFailure& failure);
    // Takes what the NATS side has queued for this forwarder: requests from other nodes to
    // deliver, answers from other nodes to pass on.
    void NodeWork();

private:
    // The handler the mailbox's wakes are posted to.
    class NodeWorkHandler : public BHandler {
    public:
        explicit NodeWorkHandler(Forwarder& forwarder) : BHandler("node work"), fForwarder(forwarder) {}
        void MessageReceived(BMessage* message) override;

    private:
        Forwarder& fForwarder;
    };

    // One server signature, as this forwarder knows it.
    struct ServerState {
        BMessenger messenger;
        bool known = false;     // `messenger` was found and has not failed since
        bool launching = false; // the launcher is starting it
        // Requests held until it has started, in the order they came; owned by fOpen.
        std::deque<RelayRequest*> waiting;
        size_t open = 0; // requests it has and has not answered yet
        std::shared_ptr<RequestBudget::Usage> usage;
        // The loop's connection to it, once a request went to it frame to frame.
        std::shared_ptr<platform::Connection> connection;
    };
    // Signatures are looked up as the bytes of an envelope hold them, without a copy.
    struct SignatureHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };
    using Servers = std::unordered_map<std::string, ServerState, SignatureHash, std::equal_to<>>;

    // A request relayed frame to frame (ForwarderCutThrough.cpp): the envelope's request went
    // to the server as the bytes it came in, and the server's answer goes back to the client
    // the same way. Kept in slots reused from one request to the next.
    struct CutThrough {
        uint64 serial = 0; // what it went to the server under; 0 while the slot is free
        std::shared_ptr<platform::Connection> client;
        std::shared_ptr<platform::Connection> server;
        platform::FrameHeader envelope; // the client's frame: where its answer goes
        Servers::value_type* state = nullptr;
        RequestBudget::Charge charge;
        RelayStats::Shard::Entry* counted = nullptr;
        bigtime_t arrival = 0;
        int64 arrivalWall = 0;
        team_id clientTeam = -1;
        uint32 what = 0;
        std::string node; // as the client named it, for the log and the monitors
    };
    // FrameTap: envelopes and answers taken as frames when nothing about them needs more.
    bool TakeFrame(const std::shared_ptr<platform::Connection>& from, const platform::FrameHeader& header,
                   const char* message, size_t size) override;
    // The server of `cut` went with its request: the client hears so, and the server is looked for anew.
    void CutServerGone(CutThrough& cut);
    void ConnectionClosed(platform::Connection* connection) override;
    // What a turn of the loop publishes to other nodes leaves in one write (NatsReader::HoldWrites).
    void TurnBegins() override;
    void TurnEnds() override;
    bool CutEnvelope(const std::shared_ptr<platform::Connection>& from, const platform::FrameHeader& header,
                     const char* message, size_t size);
    bool CutAnswer(const std::shared_ptr<platform::Connection>& from, const platform::FrameHeader& header,
                   const char* message, size_t size);
    // Sends `reply`, or the answer bytes `message` when `reply` is null (within `kept`, when
    // given), to the client of `cut`, tells how it ended, and frees the slot.
    void FinishCut(CutThrough& cut, const Outcome& outcome, const BMessage* reply, const char* message, size_t size,
                   bigtime_t deadline, const platform::SharedBytes& kept = nullptr);
    // Answers every request relayed frame to frame with the error reply of `failure`; how many.
    size_t AnswerAllCut(const RelayFailure& failure);

    // Reads the envelope into `request`'s info and request; false with `failure` when it is
    // malformed.
    bool Read(RelayRequest& request, RelayFailure* failure);
    // Reads a request and sends it where its node says: a server here, or another node.
    void Deliver(std::unique_ptr<RelayRequest> request);
    void SendToNode(std::unique_ptr<RelayRequest> request);

    // Where a request whose "ServerNode" is "*" or a list may still go, in order; it moves on
    // only when it certainly never reached a server where it went.
    struct Candidate {
        std::string node; // as named; kAnyNode: any other node that runs the signature
        bool here = false; // this node: taken when the signature runs here, or (`launch`) can start
        bool launch = false;
    };
    struct NodeChoice {
        std::vector<Candidate> candidates;
        size_t next = 0;
        RelayFailure last; // why the last one tried did not take it
        // The client's request, kept while another may still have it (a send empties it).
        std::shared_ptr<const BMessage> kept;
    };
    void SendToChoice(std::unique_ptr<RelayRequest> request);
    // Tries the candidates from `choice.next` on; answers the request when none is left.
    void TryCandidates(std::unique_ptr<RelayRequest> request, NodeChoice choice);
    // Publishes the request to `node` (or kAnyNode) and keeps it open; false with `failure`
    // when it was sent nowhere.
    bool PublishToNode(std::unique_ptr<RelayRequest>& request, const std::string& node, RelayFailure* failure);
    // Whether an application with `signature` runs here now (remembered when it does).
    bool RunsHere(const std::string& signature);
    void RelayIncoming(nodes::IncomingRequest incoming);
    void NodeAnswered(uint64 token, nodes::NodeAnswer answer);
    // Answers the requests from other nodes among `waiting` with `error`; how many.
    size_t AnswerWaiting(std::deque<nodes::NodeWork> waiting, const BMessage& error);
    void Route(std::unique_ptr<RelayRequest> request, bool mayLaunch);
    // No application with the server's signature runs: start it (holding the request until
    // it has registered), or answer that there is none.
    void NotRunning(std::unique_ptr<RelayRequest> request, Servers::iterator server, bool mayLaunch);
    status_t Send(RelayRequest& request, ServerState& server);
    // Keeps a request open: held for its server's launch, or sent and waiting for the answer.
    void Open(std::unique_ptr<RelayRequest> request);
    // Gives an open request back: out of fOpen, detached from the looper and its server.
    std::unique_ptr<RelayRequest> TakeOpen(RelayRequest* request);
    // Tells the statistics and the reporter how `request` ended; `answer` is what went back.
    void Report(const RelayRequest& request, const Outcome& outcome, const BMessage& answer);
    // Answers a request that is not open with an error reply; the request goes.
    void Fail(std::unique_ptr<RelayRequest> request, const RelayFailure& failure);
    Servers::iterator StateFor(const std::string& signature);
    // Forgets a server that nothing refers to any longer.
    void ReleaseIfIdle(Servers::iterator server);
    void ReleaseIfIdle(const std::string& signature);
    std::string ServerText(const std::string& signature, const ServerState& server) const;

    BLooper* fLooper;
    const RelayContext& fContext;
    Servers fServers;
    // Every open request, held for a launch, with its server or with another node; the
    // forwarder owns them.
    std::unordered_map<const RelayRequest*, std::unique_ptr<RelayRequest>> fOpen;
    // Those with another node, by their tokens there.
    std::unordered_map<uint64, RelayRequest*> fWithNodes;
    // Those of them that may still go elsewhere.
    std::unordered_map<const RelayRequest*, NodeChoice> fChoices;
    // Signatures for "*" found not running here, with the roster's reading then: not looked
    // for again (a directory read) until the roster is read anew.
    std::unordered_map<std::string, uint64> fNotHere;
    NodeWorkHandler fNodeWorkHandler{*this};
    std::shared_ptr<nodes::NodeMailbox> fMailbox;
    std::shared_ptr<RelayStats::Shard> fStats; // this forwarder's own counts; null when off
    std::vector<CutThrough> fCut;
    std::vector<uint32> fFreeCut; // the free slots of fCut
    uint64 fCutGeneration = 0;
    size_t fCutOpen = 0;
    port_id fLooperPort = -1;
    port_id fApplicationPort = -1;
    // Whoever the answers a server sends to a request relayed frame to frame reach when the
    // frame itself is not taken (one not for that request): answered as a stray message.
    class StrayAnswerHandler : public BHandler {
    public:
        StrayAnswerHandler() : BHandler("stray answers") {}
        void MessageReceived(BMessage* message) override;
    };
    StrayAnswerHandler fStrayHandler;
};

} // namespace kivel::relay

#endif
