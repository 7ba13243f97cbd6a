// Why a request could not be delivered, and the error reply that tells its client so.
#ifndef KIVEL_DAEMON_RELAY_FAILURE_H
#define KIVEL_DAEMON_RELAY_FAILURE_H

#include <string>

#include <Message.h>

namespace kivel::relay {

struct RelayFailure {
    status_t status = B_OK;
    std::string reason; // a sentence for a person, without a final full stop
};

// The failures said in more than one place, each worded once.
//
// The daemon stops: the answer to what it holds and to what still comes.
RelayFailure StoppingFailure();
// The same naming the node, for the clients on other nodes that hear it too.
RelayFailure StoppingFailure(const std::string& node);
// A message NATS would drop, its sender then waiting in vain: `what` ("the request for ...",
// "the answer from node ...") is `bytes` long, over the server's `limit`.
RelayFailure OverNatsPayload(const std::string& what, size_t bytes, int64 limit);

// The error reply for `failure`: kErrorReply with its status and its reason, nothing else.
BMessage MakeErrorReply(const RelayFailure& failure);

// The error reply for a failure met before the request reached any server: it says that it
// never did (kMayHaveRunField false).
BMessage MakeUndeliveredReply(const RelayFailure& failure);
// Whether `errorReply` says that its request certainly never reached a server; false for
// any other message, and for an error reply that does not say.
bool CertainlyNotDelivered(const BMessage& errorReply);

// What the kit adds to the B_NO_REPLY that says a connection was lost with the message on it,
// not that its receiver deleted it unanswered.
constexpr const char* kLostConnectionField = "be:error";

} // namespace kivel::relay

#endif
