#include "loop/LooperLock.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "loop/HandlerTables.h"
#include "Sys.h"

namespace kivel::platform {

namespace {

// The longest a condition is waited on at once: a longer deadline is waited for in turns.
constexpr bigtime_t kLongestWait = 3600LL * 1000000;

} // namespace

void LooperLock::Lock()
{
    fMutex.lock();
    Acquired();
}

status_t LooperLock::LockWithTimeout(bigtime_t timeout)
{
    if (timeout == B_INFINITE_TIMEOUT) {
        Lock();
        return B_OK;
    }
    if (timeout <= 0) {
        // An attempt, not a wait: try_lock, which the thread sanitizer sees as a lock (it does
        // not see the clocked lock that try_lock_for makes).
        if (!fMutex.try_lock())
            return B_TIMED_OUT;
        Acquired();
        return B_OK;
    }
    // In turns of at most an hour: the clock's arithmetic overflows a few centuries ahead.
    bigtime_t deadline = sys::DeadlineAfter(timeout);
    for (;;) {
        bigtime_t left = deadline == B_INFINITE_TIMEOUT ? kLongestWait : deadline - system_time();
        if (fMutex.try_lock_for(std::chrono::microseconds(std::clamp<bigtime_t>(left, 0, kLongestWait))))
            break;
        if (deadline != B_INFINITE_TIMEOUT && system_time() >= deadline)
            return B_TIMED_OUT;
    }
    Acquired();
    return B_OK;
}

void LooperLock::Acquired()
{
    if (fDepth++ == 0)
        fHolder.store(CurrentThread(), std::memory_order_release);
}

void LooperLock::Unlock()
{
    thread_id holder = fHolder.load(std::memory_order_acquire);
    if (holder != CurrentThread()) {
#ifndef NDEBUG
        std::fprintf(stderr, "BLooper::Unlock: thread %d does not hold the lock (%s)\n",
                     static_cast<int>(CurrentThread()),
                     holder < 0 ? "nobody does" : "another thread does");
        std::abort();
#endif
        return;
    }
    if (--fDepth == 0)
        fHolder.store(-1, std::memory_order_release);
    fMutex.unlock();
}

bool LooperLock::IsHeldByCaller() const
{
    return fHolder.load(std::memory_order_acquire) == CurrentThread();
}

} // namespace kivel::platform
