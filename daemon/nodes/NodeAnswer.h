// What comes back for a request sent to another node: the other side's answer, or why none
// will come; and whoever waits for it.
#ifndef KIVEL_DAEMON_NODES_NODE_ANSWER_H
#define KIVEL_DAEMON_NODES_NODE_ANSWER_H

#include <memory>
#include <string>

#include <Message.h>

namespace kivel::relay::nodes {

struct NodeAnswer {
    status_t status = B_OK;          // B_OK: `reply` is the other side's answer
    std::string reason;              // else why there is none, for a person
    std::unique_ptr<BMessage> reply; // as it came (an error reply of the other daemon's included)
    // Without `reply`: whether the request may have reached a server (kMayHaveRunField).
    bool mayHaveRun = true;
};

// Told the answer of each request it sent, once, unless the request was cancelled first.
// Called on any thread (the NATS client's, the link's own): an implementation only hands the
// answer on.
class AnswerSink {
public:
    virtual ~AnswerSink() = default;
    virtual void Answered(uint64 token, NodeAnswer answer) = 0;
};

} // namespace kivel::relay::nodes

#endif
