// An extra event loop that forwards requests, so that the work of many clients is spread
// over several threads. The kit hands each client's connection to one of the loops
// (kivel::serving::SetConnectionLoopers), and that loop does all of it for the envelopes that
// come on it: reading them, sending to the server, reading the answer, answering the client.
// So one client's requests keep their order, and clients share nothing but the caps.
#ifndef KIVEL_DAEMON_FORWARDING_LOOP_H
#define KIVEL_DAEMON_FORWARDING_LOOP_H

#include <Looper.h>

#include "Forwarder.h"

namespace kivel::relay {

class ForwardingLoop : public BLooper {
public:
    // `lane`: the NATS connection its requests for other nodes go on (see NodeSystem::Attach).
    ForwardingLoop(const char* name, const RelayContext& context, size_t lane);

    // From another thread, with this looper locked: answers every request it has open with
    // the error reply of `failure`; how many there were.
    size_t AnswerAll(const RelayFailure& failure) { return fForwarder.AnswerAll(failure); }

    void MessageReceived(BMessage* message) override;

private:
    Forwarder fForwarder;
};

} // namespace kivel::relay

#endif
