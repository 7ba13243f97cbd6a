// One request on its way: the envelope it came in, kept detached until the server's answer
// comes, and the handler that answer is addressed to.
//
// Made by a Forwarder and attached to its looper while the request is with the server; used
// only on that looper's thread. The forwarder deletes it once the envelope is answered.
#ifndef KIVEL_DAEMON_RELAY_REQUEST_H
#define KIVEL_DAEMON_RELAY_REQUEST_H

#include <memory>

#include <Handler.h>
#include <Message.h>

#include "RequestReport.h"

namespace kivel::relay {

class Forwarder;
struct ServerState;

class RelayRequest : public BHandler {
public:
    // Takes the envelope, detached from the looper it came through.
    RelayRequest(Forwarder& forwarder, BMessage* envelope);
    ~RelayRequest() override;

    // The server's answer (or the kit's B_NO_REPLY in its place). Hands it to the forwarder,
    // which answers the envelope and deletes this handler: nothing may touch it afterwards.
    void MessageReceived(BMessage* message) override;

    // Answers the envelope. A client that stopped waiting or went away makes this fail, which
    // costs nothing but the answer: the status is not looked at.
    void Answer(BMessage* reply);

    BMessage& Envelope() { return *fEnvelope; }
    // Gives the envelope up, unanswered, for another forwarder to relay; this request is done.
    BMessage* TakeEnvelope() { return fEnvelope.release(); }
    // The client's request, read from the envelope; kept until it is handed to the server.
    BMessage& Request() { return fRequest; }
    RequestInfo& Info() { return fInfo; }

    // The server it is addressed to, while it is open (owned by the forwarder).
    ServerState* server = nullptr;
    // True while attached to the looper and waiting for the server's answer.
    bool forwarded = false;

private:
    Forwarder& fForwarder;
    std::unique_ptr<BMessage> fEnvelope;
    BMessage fRequest;
    RequestInfo fInfo;
};

} // namespace kivel::relay

#endif
