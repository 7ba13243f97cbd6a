// What a peer's wake-ups that bring nothing have cost its reader: a doorbell with nothing in the
// ring and no output waiting for room, or a sleep on the ring's futex that the peer took back
// (by writing the word) without writing anything.
//
// A peer that keeps to the protocol rings only after it wrote, once for each sleep its reader
// asked to be woken from; a race between its look at the sleep and the reader's next sleep
// can spend one ring on a sleep after the bytes were read already, so at most one empty
// wake-up for each read that found bytes. Every read that finds bytes pays for two: a reader
// is never charged for its peer's ordinary traffic, and a peer that rings for nothing is
// found out within kMaxEmptyWakes of them. It is then dropped rather than read less often:
// it has broken the protocol (as one that spoils its ring has), a throttle would need a timer
// in every loop and would keep its connection and memory for as long as it keeps ringing,
// and the drop is what its peer sees at once.
#ifndef KIVEL_PLATFORM_TRANSPORT_EMPTY_WAKES_H
#define KIVEL_PLATFORM_TRANSPORT_EMPTY_WAKES_H

#include "SupportDefs.h"

namespace kivel::platform {

// Empty wake-ups a peer may owe before its connection is dropped.
constexpr uint32 kMaxEmptyWakes = 64;

// The reader's own, kept by the Channel that takes the peer's doorbells and reads its ring.
class EmptyWakes {
public:
    // A wake-up that brought nothing: true once the peer owes more than kMaxEmptyWakes.
    bool Charge() { return ++fOwed > kMaxEmptyWakes; }
    // A read that found bytes.
    void Paid() { fOwed = fOwed > 2 ? fOwed - 2 : 0; }
    uint32 Owed() const { return fOwed; }

private:
    uint32 fOwed = 0;
};

} // namespace kivel::platform

#endif
