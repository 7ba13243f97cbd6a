// The bytes that wait, across every connection of the process, for peers to take them.
//
// Each looper's connection queues what its socket or ring does not take at once, at most
// kMaxPendingOutput (OutputQueue.h); without a cap over all of them, a few peers that stop
// reading would make the process hold that much for each. What a queue holds is claimed here,
// and given back as it is written or dropped; a send whose claim is refused is treated like
// one past the connection's own cap (it waits for room within its deadline, or fails at once
// on the loop thread that would make the room). A frame a connection begins to write with
// nothing queued is claimed whole before it is written when it is larger than
// kUnclaimedOutput, so that the part left over can always be queued; a smaller one's rest is
// queued whatever the budget says, which overdraws it by less than that per connection.
//
// Memory given back: once the bytes in use fall low after they have been high, the freed
// memory is handed back to the system (support/FreeMemory.h: the allocator may keep it for
// ever otherwise).
#ifndef KIVEL_PLATFORM_TRANSPORT_OUTPUT_BUDGET_H
#define KIVEL_PLATFORM_TRANSPORT_OUTPUT_BUDGET_H

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "Errors.h"
#include "Frame.h"
#include "SupportDefs.h"

namespace kivel::platform {

// The process's budget: two of the largest frames, so that one peer's largest answer never
// waits behind just one other. KIVEL_OUTPUT_BUDGET (bytes, at most this, at least 64 KiB)
// lowers it, for tests that cannot make a process hold that much.
constexpr size_t kQueuedOutputBudget = 2 * (kFrameLengthSize + kMaxFrameSize);
// A frame up to this size is written before anything is claimed for it.
constexpr size_t kUnclaimedOutput = 64 * 1024;

class OutputBudget {
public:
    explicit OutputBudget(size_t limit);
    OutputBudget(const OutputBudget&) = delete;
    OutputBudget& operator=(const OutputBudget&) = delete;

    size_t Limit() const { return fLimit; }
    size_t InUse() const { return fInUse.load(std::memory_order_relaxed); }
    // The most that was ever in use at once.
    size_t Peak() const { return fPeak.load(std::memory_order_relaxed); }

    // Any thread. Claims `bytes` when they fit, or when nothing else is claimed (a frame
    // larger than the whole limit still goes, alone): true when granted.
    bool TryClaim(size_t bytes);
    // Claims `bytes` whether they fit or not: for the rest of a frame partly written already.
    void Claim(size_t bytes);
    // Gives back `bytes` claimed before, after the memory that held them is freed; wakes the
    // senders waiting for room, and hands the freed memory back to the system once use is low
    // after it was high.
    void Release(size_t bytes);
    // Waits until `bytes` may fit (a claim may still lose the room to another thread), the
    // deadline passes (B_TIMED_OUT) or Interrupt is called (B_INTERRUPTED).
    status_t WaitForRoom(size_t bytes, bigtime_t deadline);
    // Ends every wait for room at once: for a connection that broke while its sender waited.
    void Interrupt();

private:
    bool FitsLocked(size_t bytes) const;
    void Raise(size_t inUse);

    const size_t fLimit;
    std::atomic<size_t> fInUse{0};
    std::atomic<size_t> fPeak{0};
    std::atomic<bool> fTrimDue{false};
    std::atomic<int> fWaiters{0};
    std::mutex fMutex;
    std::condition_variable fRoom;
    uint64 fInterrupts = 0; // under fMutex
};

// The budget every connection of the process shares unless it was given another.
OutputBudget& ProcessOutputBudget();

} // namespace kivel::platform

#endif
