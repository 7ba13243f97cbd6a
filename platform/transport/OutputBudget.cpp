#include "OutputBudget.h"

#include <algorithm>
#include <chrono>

#include "EnvSettings.h"
#include "FreeMemory.h"
#include "OS.h"

namespace kivel::platform {

namespace {

// Use above this marks the memory as worth handing back once use falls below the low mark:
// a busy process whose queues come and go stays clear of the allocator's slow path.
constexpr size_t kTrimAbove = 16u * 1024u * 1024u;
constexpr size_t kTrimBelow = 1u * 1024u * 1024u;
// The longest a wait for room lasts at once: the clock's arithmetic overflows centuries ahead.
constexpr bigtime_t kLongestWait = 3600LL * 1000000;

} // namespace

OutputBudget::OutputBudget(size_t limit) : fLimit(limit) {}

bool OutputBudget::FitsLocked(size_t bytes) const
{
    size_t inUse = fInUse.load(std::memory_order_seq_cst); // pairs with Release's look at the waiters
    return inUse == 0 || bytes <= fLimit - std::min(inUse, fLimit);
}

bool OutputBudget::TryClaim(size_t bytes)
{
    size_t inUse = fInUse.load(std::memory_order_relaxed);
    for (;;) {
        if (inUse != 0 && (inUse > fLimit || bytes > fLimit - inUse))
            return false;
        if (fInUse.compare_exchange_weak(inUse, inUse + bytes, std::memory_order_relaxed))
            break;
    }
    Raise(inUse + bytes);
    return true;
}

void OutputBudget::Claim(size_t bytes)
{
    Raise(fInUse.fetch_add(bytes, std::memory_order_relaxed) + bytes);
}

void OutputBudget::Raise(size_t inUse)
{
    size_t peak = fPeak.load(std::memory_order_relaxed);
    while (inUse > peak && !fPeak.compare_exchange_weak(peak, inUse, std::memory_order_relaxed)) {
    }
    if (inUse > kTrimAbove && !fTrimDue.load(std::memory_order_relaxed))
        fTrimDue.store(true, std::memory_order_relaxed);
}

void OutputBudget::Release(size_t bytes)
{
    if (bytes == 0)
        return;
    size_t inUse = fInUse.fetch_sub(bytes, std::memory_order_seq_cst) - bytes;
    if (fWaiters.load(std::memory_order_seq_cst) > 0) {
        {
            std::lock_guard lock(fMutex); // a waiter between its look and its wait cannot miss this
        }
        fRoom.notify_all();
    }
    if (inUse < kTrimBelow && fTrimDue.load(std::memory_order_relaxed)
        && fTrimDue.exchange(false, std::memory_order_relaxed))
        FreeMemory();
}

status_t OutputBudget::WaitForRoom(size_t bytes, bigtime_t deadline)
{
    std::unique_lock lock(fMutex);
    fWaiters.fetch_add(1, std::memory_order_seq_cst);
    uint64 interrupts = fInterrupts;
    status_t status = B_OK;
    while (!FitsLocked(bytes)) {
        if (fInterrupts != interrupts) {
            status = B_INTERRUPTED;
            break;
        }
        if (deadline == B_INFINITE_TIMEOUT) {
            fRoom.wait(lock);
            continue;
        }
        bigtime_t left = deadline - system_time();
        if (left <= 0) {
            status = B_TIMED_OUT;
            break;
        }
        fRoom.wait_for(lock, std::chrono::microseconds(std::min(left, kLongestWait)));
    }
    fWaiters.fetch_sub(1, std::memory_order_seq_cst);
    return status;
}

void OutputBudget::Interrupt()
{
    if (fWaiters.load(std::memory_order_seq_cst) == 0)
        return;
    {
        std::lock_guard lock(fMutex);
        ++fInterrupts;
    }
    fRoom.notify_all();
}

OutputBudget& ProcessOutputBudget()
{
    // Outlives static teardown: connections held by threads still running at exit give their
    // bytes back to it.
    static OutputBudget* budget = [] {
        // Lower only: a test, or a machine short of memory, may hold less for slow readers.
        auto limit = static_cast<size_t>(SettingCount("KIVEL_OUTPUT_BUDGET", kQueuedOutputBudget, kQueuedOutputBudget));
        return new OutputBudget(std::max<size_t>(limit, 64 * 1024));
    }();
    return *budget;
}

} // namespace kivel::platform
