// What the NATS side hands one forwarder: requests from other nodes for it to deliver, and the
// answers to the requests it sent to other nodes.
//
// The NATS client calls back on its own threads, and a forwarder is used on its loop's thread
// alone, so the work is queued here and the loop is woken with a kNodeWork message posted to
// the forwarder's handler; the loop then takes everything queued at once. A wake that cannot be
// posted (the loop's queue is full) is posted again by Kick, which the link's ticker calls:
// nothing queued here waits for a wake that never comes.
//
// A wake costs the loop's thread a sleep and a wake-up on the way of every request, which is
// most of what separates a relayed round trip from a plain NATS one. So when the forwarder
// allows it (SetDirect), the thread that brings the work runs it itself, with the looper
// locked, as any thread may use a forwarder; only when the lock does not come at once (the
// loop is busy) is the wake posted, and the loop takes the work with what it has. After a run
// the loop is told of it: what the work brings back (a local server's answer, a client's next
// request) then finds the loop polling rather than asleep, while polling pays.
//
// Push, Kick and Answered from any thread; SetDirect, Take and Close on the forwarder's loop
// (or with its looper locked).
#ifndef KIVEL_DAEMON_NODES_NODE_MAILBOX_H
#define KIVEL_DAEMON_NODES_NODE_MAILBOX_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include <Looper.h>
#include <Message.h>
#include <Messenger.h>

#include "NodeAnswer.h"

namespace kivel::relay::nodes {

// Posted to the forwarder's handler; never accepted from another process.
constexpr uint32 kNodeWork = 'kvnw';

class NatsConnection;

// A request from another node: the envelope it came in, the reply subject it came with (its
// sender's name for it, and where its answer goes), and the connection it came on, which alone
// NATS lets answer it.
struct IncomingRequest {
    std::unique_ptr<BMessage> envelope;
    std::string replySubject;
    NatsConnection* connection = nullptr;
};

// The end of a request this forwarder sent.
struct OutgoingAnswer {
    uint64 token = 0;
    NodeAnswer answer;
};

using NodeWork = std::variant<IncomingRequest, OutgoingAnswer>;

class NodeMailbox : public AnswerSink {
public:
    // `lane`: which of the daemon's NATS connections its forwarder's requests go on.
    NodeMailbox(BMessenger wake, size_t lane) : fWake(std::move(wake)), fLane(lane) {}

    size_t Lane() const { return fLane; }

    // Lets the threads that push work run `run` (which takes it) with `looper` locked. The
    // looper outlives the mailbox's use of it: Close waits for a run under way.
    void SetDirect(BLooper* looper, std::function<void()> run);
    // False, and `work` left as it was, once the mailbox is closed.
    bool Push(NodeWork&& work);
    void Answered(uint64 token, NodeAnswer answer) override;
    // Posts the wake again when work waits and no wake is on its way.
    void Kick();
    std::deque<NodeWork> Take();
    // Takes no more work; what is queued is returned. Waits for a run of another thread to end.
    std::deque<NodeWork> Close();
    size_t Waiting() const;

private:
    void Wake();
    // Runs the work on this thread if the looper's lock comes at once; false when it did not.
    bool RunDirect(BLooper* looper, const std::function<void()>& run);

    BMessenger fWake;
    const size_t fLane;
    mutable std::mutex fMutex;
    BLooper* fLooper = nullptr;
    std::function<void()> fRun;
    int fRunning = 0; // threads in RunDirect
    std::condition_variable fRunEnded;
    std::deque<NodeWork> fWork;
    bool fWoken = false; // a wake is posted and not taken yet
    bool fClosed = false;
};

} // namespace kivel::relay::nodes

#endif
