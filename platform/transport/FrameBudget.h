// The bytes that frames still being read may hold, across every connection of the process.
//
// A frame that fits in a connection's read chunk costs nothing here: every connection has its
// chunk anyway. A larger one is read into a buffer of its own size, and its connection claims
// that size from the budget before it reads past the first chunk, and gives it back once the
// frame is whole (it is taken at once then) or can never be; without the claim it stops
// reading and holds only its chunk. So peers that declare large frames and send them slowly,
// or never, can make the process hold no more than the budget, however many they are.
//
// A claim is granted whole or not at all, and claims are granted in the order they were made:
// a granted claim can always be filled (its peer only has to send), so nobody waits on a
// half-granted one, and a large frame is never passed over for ever by smaller ones. A peer
// that holds a claim and stops sending is the loop's to drop (Connection::StalledMidFrame).
#ifndef KIVEL_PLATFORM_TRANSPORT_FRAME_BUDGET_H
#define KIVEL_PLATFORM_TRANSPORT_FRAME_BUDGET_H

#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "Frame.h"
#include "SupportDefs.h"

namespace kivel::platform {

// The process's budget: two of the largest frames at once, so that one peer's largest frame
// never waits behind just one other.
constexpr size_t kIncompleteFrameBudget = 2 * (kFrameLengthSize + kMaxFrameSize);

class FrameBudget {
public:
    // Whoever claims: told of its claim's fate, always with the budget's lock held, so that a
    // claim granted by another thread while its claimant is still being told to wait is never
    // missed. Neither may call back into the budget.
    class Claimant {
    public:
        // The claim must wait (on the claimant's own thread, from inside Claim).
        virtual void BudgetWaiting() = 0;
        // A waiting claim is granted (on the thread whose Release made room).
        virtual void BudgetGranted() = 0;

    protected:
        ~Claimant() = default;
    };

    explicit FrameBudget(size_t limit);
    FrameBudget(const FrameBudget&) = delete;
    FrameBudget& operator=(const FrameBudget&) = delete;

    size_t Limit() const { return fLimit; }
    size_t InUse() const;

    // Claims `bytes` for `claimant`, which holds no claim yet: true when granted at once. Else
    // the claim waits in line (BudgetWaiting has been called) until Release makes room for it.
    // A claim larger than the whole limit waits for ever: the limit must hold the largest frame.
    bool Claim(Claimant* claimant, size_t bytes);
    // Gives back what `claimant` was granted, or withdraws its waiting claim; then grants the
    // waiting claims that now fit, in order. Nothing when it holds no claim.
    void Release(Claimant* claimant);
    // For a claimant that reads in its own thread: waits until its claim is granted. B_OK, or
    // B_TIMED_OUT at the deadline; B_OK at once when it has no waiting claim.
    status_t WaitGranted(const Claimant* claimant, bigtime_t deadline);

private:
    struct Waiting {
        Claimant* claimant;
        size_t bytes;
    };

    void GrantWaitingLocked();

    const size_t fLimit;
    mutable std::mutex fMutex;
    std::condition_variable fGrantedCondition;
    size_t fInUse = 0;
    std::unordered_map<const Claimant*, size_t> fGranted;
    std::deque<Waiting> fWaiting;
};

// The budget every connection of the process shares unless it was given another.
FrameBudget& ProcessFrameBudget();

} // namespace kivel::platform

#endif
