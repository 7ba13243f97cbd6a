// Why a request could not be delivered, and the error reply that tells its client so.
#ifndef KIVEL_DAEMON_RELAY_FAILURE_H
#define KIVEL_DAEMON_RELAY_FAILURE_H

#include <string>

#include <Message.h>

namespace kivel::relay {

struct RelayFailure {
    status_t status = B_OK;
    std::string reason; // a sentence for a person, without a final full stop
    // Whether the request may have reached a server (kMayHaveRunField). Only a failure that
    // knows the request went nowhere says false: a client may then send it again without
    // running it twice.
    bool mayHaveRun = true;
};

// The third member of a RelayFailure that certainly kept its request from every server.
constexpr bool kUndelivered = false;

// The failures said in more than one place, each worded once.
//
// The daemon stops: the answer to what it holds and to what still comes, for a request it has
// not delivered (whoever delivered one says that it may have run).
RelayFailure StoppingFailure();
// The same naming the node, for the clients on other nodes that hear it too.
RelayFailure StoppingFailure(const std::string& node);
// A message NATS would drop, its sender then waiting in vain: `what` ("the request for ...",
// "the answer from node ...") is `bytes` long, over the server's `limit`. A request that
// cannot go is undelivered; an answer that cannot come back ran (`mayHaveRun`).
RelayFailure OverNatsPayload(const std::string& what, size_t bytes, int64 limit, bool mayHaveRun = kUndelivered);

// The error reply for `failure`: kErrorReply with its status, its reason and whether the
// request may have run, nothing else.
BMessage MakeErrorReply(const RelayFailure& failure);

// Whether `errorReply` says that its request certainly reached no server, so that it may go
// elsewhere or again. False for anything else: a server's own answer, an error reply that
// may have run, or one that does not say (a daemon of an older version's).
bool CertainlyNotDelivered(const BMessage& errorReply);

// What the kit adds to the B_NO_REPLY that says a connection was lost with the message on it,
// not that its receiver deleted it unanswered.
constexpr const char* kLostConnectionField = "be:error";

} // namespace kivel::relay

#endif
