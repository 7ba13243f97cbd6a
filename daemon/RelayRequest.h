// One request on its way: the envelope it came in, kept detached until the answer comes, and
// the handler that the server's answer is addressed to.
//
// Owned by the Forwarder that made it, from the envelope's arrival until it is answered; the
// forwarder's looper only refers to it (as a handler) while the server has the request. Used
// only with that looper locked (on its thread, or on a NATS thread that took the lock).
//
// It holds no more than its answer needs: the envelope is emptied of its fields as soon as
// they are read (its reply route stays), and the client's request once it is sent.
#ifndef KIVEL_DAEMON_RELAY_REQUEST_H
#define KIVEL_DAEMON_RELAY_REQUEST_H

#include <memory>

#include <Handler.h>
#include <Message.h>

#include "RelayStats.h"
#include "RequestBudget.h"
#include "RequestReport.h"

namespace kivel::relay {

class Forwarder;

// Where the answer to a request goes when it is not the envelope's own sender in this
// process's reach: a request that another node's daemon passed on is answered over NATS.
// Used on the forwarder's thread; answers once, later calls are let be.
class AnswerRoute {
public:
    virtual ~AnswerRoute() = default;
    virtual void Answer(BMessage* reply) = 0;
};

class RelayRequest : public BHandler {
public:
    // Takes the envelope, detached from the looper it came through. Without `route` the
    // answer goes to the envelope's sender; with one, there.
    RelayRequest(Forwarder& forwarder, BMessage* envelope, std::unique_ptr<AnswerRoute> route = nullptr);

    // The server's answer (or the kit's B_NO_REPLY in its place). Hands it to the forwarder,
    // which answers the envelope and deletes this handler: nothing may touch it afterwards.
    void MessageReceived(BMessage* message) override;

    // Answers the envelope. A client that stopped waiting or went away makes this fail, which
    // costs nothing but the answer: the status is not looked at.
    void Answer(BMessage* reply);

    BMessage& Envelope() { return *fEnvelope; }
    // The client's request, read from the envelope; kept until it is sent.
    BMessage& Request() { return fRequest; }
    RequestInfo& Info() { return fInfo; }
    const RequestInfo& Info() const { return fInfo; }

    // The server has it now: only the answer is waited for.
    void Sent();
    // True while the server has it, this handler attached to the looper for the answer.
    bool Forwarded() const { return fForwarded; }
    // Another node's daemon has it now, under `token`.
    void SentToNode(uint64 token);
    // The token while another node has it; 0 otherwise.
    uint64 NodeToken() const { return fNodeToken; }
    // Whether it came from another node (its answer goes back over NATS).
    bool FromOtherNode() const { return fRoute != nullptr; }

    // Its share of what the daemon may hold for open requests; taken once, when it is routed.
    RequestBudget::Charge charge;
    // The client's request, flattened: what it weighs in the budget and the statistics.
    size_t bytes = 0;
    // Where its end is counted; null when the daemon counts nothing.
    RelayStats::Shard::Entry* counted = nullptr;

private:
    Forwarder& fForwarder;
    std::unique_ptr<BMessage> fEnvelope;
    std::unique_ptr<AnswerRoute> fRoute;
    BMessage fRequest;
    RequestInfo fInfo;
    bool fForwarded = false;
    uint64 fNodeToken = 0;
};

} // namespace kivel::relay

#endif
