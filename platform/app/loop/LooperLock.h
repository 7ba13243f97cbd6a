// A looper's lock: recursive, with a timeout, and able to say who holds it and how deeply.
// Messages are dispatched with it held; other threads take it to touch the looper's handlers.
//
// Releasing a lock the calling thread does not hold is a bug in the caller that would otherwise
// show up much later as a looper locked forever or touched by two threads at once: debug builds
// stop there with a message, release builds ignore the call.
#ifndef KIVEL_PLATFORM_APP_LOOPER_LOCK_H
#define KIVEL_PLATFORM_APP_LOOPER_LOCK_H

#include <atomic>
#include <mutex>

#include "Errors.h"
#include "OS.h"

namespace kivel::platform {

class LooperLock {
public:
    void Lock();
    // B_OK, or B_TIMED_OUT when not had within `timeout` (B_INFINITE_TIMEOUT: waits).
    status_t LockWithTimeout(bigtime_t timeout);
    void Unlock();

    bool IsHeldByCaller() const;
    thread_id Holder() const { return fHolder.load(std::memory_order_acquire); }
    // How often the caller holds it (0 when it does not).
    int32 Depth() const { return IsHeldByCaller() ? fDepth : 0; }

private:
    void Acquired();

    std::recursive_timed_mutex fMutex;
    std::atomic<thread_id> fHolder{-1};
    int32 fDepth = 0; // touched only by the holder
};

} // namespace kivel::platform

#endif
