// The one way a thread of the kit waits for an answer: a synchronous send, and a reply that
// waits for the answer to itself, whether the answer comes from this process or from another.
//
// A waiter is answered (Answer) or failed (Fail) by whoever has the answer, and waited on
// (Wait) by one thread. Where the answer comes from decides who hands it over:
//  - from a looper of this process: its reply route, in the thread that replies;
//  - on a looper's connection, read by that looper's loop in another thread: the loop, which
//    finds the waiter among those its connection set expects on that connection
//    (ConnectionSet::ExpectReply), and fails them all when the connection is lost;
//  - on a looper's own connection when its own thread waits, in the middle of a dispatch:
//    nobody else would read it, so the waiting thread does, through a Pump given to Wait. Each
//    turn of the pump reads what came and hands it on as the loop would, the answer to this
//    waiter included.
// So the answer always arrives through Answer, and every wait ends in the same place, with the
// same statuses: B_OK with the answer, B_TIMED_OUT at the deadline, or why none can come. A wait
// on a pooled connection, which only its own thread ever sees, needs no waiter: it reads the
// answer into the reply itself (AwaitReplyOnPooled, ReplyRoute.h) and ends with the same statuses.
#ifndef KIVEL_PLATFORM_APP_REPLY_WAITER_H
#define KIVEL_PLATFORM_APP_REPLY_WAITER_H

#include <condition_variable>
#include <memory>
#include <mutex>

#include "Errors.h"
#include "OS.h"

class BMessage;

namespace kivel::platform {

class ReplyWaiter {
public:
    // Reading for a thread that waits on a connection nobody else reads.
    class Pump {
    public:
        // One turn: hands on what has come (the answer by the waiter's Answer) or, when nothing
        // had, waits for more until `deadline`. B_OK to go on; otherwise why no answer can come,
        // B_TIMED_OUT at the deadline.
        virtual status_t Turn(bigtime_t deadline) = 0;

    protected:
        ~Pump() = default;
    };

    ReplyWaiter() = default;
    ReplyWaiter(const ReplyWaiter&) = delete;
    ReplyWaiter& operator=(const ReplyWaiter&) = delete;

    // From any thread. B_DUPLICATE_REPLY when answered before. An answer that comes after the
    // waiter stopped waiting is deleted (and so answers B_NO_REPLY itself, if it wanted an answer).
    status_t Answer(std::unique_ptr<BMessage> reply);
    // No answer will come; `why` is what Wait returns. Ignored once answered or failed.
    void Fail(status_t why);

    // Waits, in the one thread that waits, until answered, failed or `deadline`; with `pump`,
    // reading through it. B_OK with the answer moved into `into` (its delivery state too), or
    // the failure. Returns once: afterwards the waiter takes no answer.
    status_t Wait(bigtime_t deadline, BMessage* into, Pump* pump = nullptr);

private:
    bool Settled() const { return fReply != nullptr || fFailure != B_OK; }
    status_t Finish(std::unique_lock<std::mutex>& lock, BMessage* into, status_t otherwise);

    std::mutex fMutex;
    std::condition_variable fReady;
    std::unique_ptr<BMessage> fReply;
    status_t fFailure = B_OK;
    bool fAnswered = false;
    bool fOver = false; // Wait has returned
};

} // namespace kivel::platform

#endif
