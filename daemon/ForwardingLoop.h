// An extra event loop that forwards requests, so that the work of many clients is spread
// over several threads: the application thread, which receives every envelope, only hands
// each on to a loop, and the loop does the rest (reading the envelope, sending to the server,
// reading the answer, answering the client) on connections of its own.
#ifndef KIVEL_DAEMON_FORWARDING_LOOP_H
#define KIVEL_DAEMON_FORWARDING_LOOP_H

#include <atomic>
#include <mutex>
#include <vector>

#include <Looper.h>

#include "Forwarder.h"

namespace kivel::relay {

class ForwardingLoop : public BLooper {
public:
    ForwardingLoop(const char* name, const RelayContext& context);
    ~ForwardingLoop() override;

    // From any thread: takes an envelope detached from its looper, for this loop to relay.
    // Envelopes handed on keep their order.
    void Hand(BMessage* envelope);

    // Envelopes handed on and not finished yet, from any thread.
    int64 Load() const
    {
        return static_cast<int64>(fHandedCount.load(std::memory_order_relaxed) - fForwarder.Ended());
    }

    // From another thread, with this looper locked: answers every request it has open or not
    // yet taken up with the error reply of `failure`; how many there were.
    size_t AnswerAll(const RelayFailure& failure);

    void MessageReceived(BMessage* message) override;

private:
    // Takes the envelopes handed on so far; with the looper locked.
    std::vector<BMessage*> TakeHanded();

    Forwarder fForwarder;
    std::mutex fMutex;
    std::vector<BMessage*> fHanded; // with fMutex
    bool fWakePosted = false;       // with fMutex: a kWake is queued and will take fHanded
    std::atomic<uint64> fHandedCount{0};
};

} // namespace kivel::relay

#endif
