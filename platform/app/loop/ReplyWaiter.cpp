#include "loop/ReplyWaiter.h"

#include <algorithm>
#include <chrono>

#include "Message.h"
#include "message/MessageData.h"

namespace kivel::platform {

namespace {

// The longest a condition is waited on at once: a longer deadline is waited for in turns.
constexpr bigtime_t kLongestWait = 3600LL * 1000000;

} // namespace

status_t ReplyWaiter::Answer(std::unique_ptr<BMessage> reply)
{
    std::unique_lock lock(fMutex);
    if (fAnswered)
        return B_DUPLICATE_REPLY;
    fAnswered = true;
    if (fOver || fFailure != B_OK) {
        lock.unlock(); // nobody takes it: it dies unlocked, since it may answer in turn
        return B_OK;
    }
    fReply = std::move(reply);
    lock.unlock();
    fReady.notify_all();
    return B_OK;
}

void ReplyWaiter::Fail(status_t why)
{
    {
        std::lock_guard lock(fMutex);
        if (fAnswered || fFailure != B_OK)
            return;
        fFailure = why != B_OK ? why : B_ERROR;
    }
    fReady.notify_all();
}

status_t ReplyWaiter::Wait(bigtime_t deadline, BMessage* into, Pump* pump)
{
    std::unique_lock lock(fMutex);
    if (pump != nullptr) {
        for (;;) {
            if (Settled())
                return Finish(lock, into, B_OK);
            lock.unlock();
            status_t status = pump->Turn(deadline);
            lock.lock();
            if (status != B_OK)
                return Finish(lock, into, status); // the answer may have come in that turn
        }
    }
    if (deadline == B_INFINITE_TIMEOUT)
        fReady.wait(lock, [this] { return Settled(); });
    // In turns of at most an hour: the clock's arithmetic overflows a few centuries ahead.
    for (bigtime_t left; !Settled() && (left = deadline - system_time()) > 0;)
        fReady.wait_for(lock, std::chrono::microseconds(std::min(left, kLongestWait)));
    return Finish(lock, into, B_TIMED_OUT);
}

status_t ReplyWaiter::Finish(std::unique_lock<std::mutex>& lock, BMessage* into, status_t otherwise)
{
    fOver = true;
    std::unique_ptr<BMessage> reply = std::move(fReply);
    status_t failure = fFailure;
    lock.unlock();
    if (!reply)
        return failure != B_OK ? failure : otherwise;
    // Moved in whole, delivery state included, so that the answer can be answered in turn;
    // what `into` held goes with `reply`, unlocked.
    into->what = reply->what;
    std::swap(MessageAccess::Data(*into), MessageAccess::Data(*reply));
    return B_OK;
}

} // namespace kivel::platform
