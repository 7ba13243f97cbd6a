/*
 * Wraps a timed mutex with a record of its holder and nesting depth, updated only while the mutex
 * is held, so a thread can ask whether the lock is its own.
 */
#include "LooperLock.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "Tokens.h"

namespace kivel::platform {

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
    // A negative timeout becomes 0, a single attempt without waiting.
    if (!fMutex.try_lock_for(std::chrono::microseconds(timeout < 0 ? 0 : timeout)))
        return B_TIMED_OUT;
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
    // After two locks the first Unlock only takes the depth from 2 to 1. The holder is cleared
    // before the mutex is released, or it could overwrite the next holder's id.
    if (--fDepth == 0)
        fHolder.store(-1, std::memory_order_release);
    fMutex.unlock();
}

bool LooperLock::IsHeldByCaller() const
{
    return fHolder.load(std::memory_order_acquire) == CurrentThread();
}

} // namespace kivel::platform
