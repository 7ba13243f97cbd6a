// How a thread of the kit waits for what it expects: whether it polls first, for how long, and
// when it sleeps, on what. The parts that wait ask here (a looper's loop, LooperCore; a sender
// waiting for its answer on a pooled connection, ReplyRoute; a pooled connection's own sleep,
// Connection; the daemon's NATS threads that bring a forwarder work, NodeMailbox); the means of
// waiting stay with them (rings and their futexes, SharedRing; epoll and futex_waitv, Poller).
//
// Polling. A wake-up costs both sides more than a short poll, so a waiter that expects something
// soon polls a while before it sleeps: a loop for its next message after its last work
// (LoopPollWindow), a sender for its answer (ReplyPollWindow). Each polls only while its recent
// waits paid (AdaptiveSpin, below). A loop whose connections have rings looks at them on every
// turn of its poll, a look at memory, and at its sockets, a system call, every
// kRingTurnsPerSocketLook turns (through rings alone, every kRingsOnlySocketLookGap). On a machine with no CPU to spare (CpuToSpare) a sender does not
// poll at all, and a loop, one of a few threads that serve many clients, at most
// BusyLoopPollWindow: about what the sleep and wake-up it saves cost.
//
// Sleeping. A loop sleeps on its rings' futexes and a bell of its own at once when every
// connection it reads has a ring (or is yet to say) and one wait takes them all, else in epoll
// (LoopSleepsOnFutexes); each connection is asked, before the sleep, to wake it the same way. A
// pooled connection's thread waits for that connection alone: on its ring's futex, looking at
// the socket every kPooledFutexSlice for the peer's end, or without a ring in poll on the socket.
//
// Work done elsewhere. A thread that brings a loop work while the loop sleeps does the work
// itself with the looper locked (RunsWorkForLoop), which spares the loop a wake-up; the loop is
// then woken to poll for what the work brings back while its polling pays and a CPU is spare
// (WakesToPollAfterWork), and otherwise left asleep.
#ifndef KIVEL_PLATFORM_SUPPORT_WAIT_POLICY_H
#define KIVEL_PLATFORM_SUPPORT_WAIT_POLICY_H

#include "SupportDefs.h"

namespace kivel::platform {

// Whether the machine has a CPU that no thread ready to run wants: polling on a machine without
// one takes a CPU from the very threads that would answer.
bool CpuToSpare();

// Spinning that earns its CPU. A thread that waits for something that usually comes soon (the
// answer to a request, a busy loop's next message) can poll for it a while instead of going to
// sleep: when it comes within that while, the wake-up a sleep costs (on both sides, and most of
// a short round trip) is saved. When it does not, the polling was CPU thrown away: the whole
// window, and the sleep after it all the same. A poll that pays saves about a sleep and a
// wake-up, a few microseconds of CPU; one that runs out throws away several times that. So a
// wait spins, for at most its window, only while nearly all recent waits of the same kind ended
// within the window: it sleeps at once while kMissesToSleep of the last kHistory did not, and
// spins again once fewer did. Counting misses in a row would not do: a loop that waits in turn
// for an answer that comes soon and for a next request that comes much later (a server's
// answer, then a client's next request, at a trickle) never misses twice in a row, and would
// spin through every gap. A wait that slept is allowed the time its wake-up took, up to the
// window once more: otherwise a partner that became quick again would never be seen to, since
// it is the sleep that makes each wait long. Now and then (less and less often while waits keep
// sleeping) a sleeping wait spins all the same, to find answers that became quick. A thread
// with nothing to wait for never spins. One waiting thread at a time uses it.
class AdaptiveSpin {
public:
    explicit AdaptiveSpin(bigtime_t window) : fWindow(window) {}

    bigtime_t Window() const { return fWindow; }
    // How long the wait about to begin may spin: the window, or 0 to sleep at once.
    bigtime_t Spin();
    // The wait ended `waited` microseconds after it began.
    void Ended(bigtime_t waited);
    // Whether waits spin now (tries aside).
    bool Spinning() const { return !fSleeping; }

    // Waits go to sleep at once while this many of the last kHistory were long ones: longer
    // than kLongWaitWindows windows. A wait that ran out of its window by less counts for
    // nothing either way: on a busy machine a loop's next message often comes a little after
    // its window, and a loop that slept through those gaps lost many clients' throughput for
    // the little CPU its polls took.
    static constexpr uint32 kHistory = 8;
    static constexpr uint32 kMissesToSleep = 3;
    static constexpr bigtime_t kLongWaitWindows = 4;
    // Sleeping waits between two tries of a spin, at first and at most.
    static constexpr uint32 kFirstProbeGap = 8;
    static constexpr uint32 kLongestProbeGap = 256;

private:
    bigtime_t fWindow;
    bool fSleeping = false;
    bool fSpun = false; // the wait under way spins first
    bool fProbing = false;
    uint32 fMissed = 0; // bit i: the wait i waits ago ran out of its window
    uint32 fSinceProbe = 0;
    uint32 fProbeGap = kFirstProbeGap;
};

// The decisions, each from what the waiter knows; `spare` is asked only where the answer
// matters (it reads the machine's load).
class WaitPolicy {
public:
    using CpuProbe = bool (*)();

    // The most a loop polls after its last work (KIVEL_LOOP_SPIN_US), and while no CPU is spare
    // (KIVEL_LOOP_BUSY_SPIN_US); the most a sender polls for its answer (KIVEL_REPLY_SPIN_US).
    static bigtime_t LoopPollWindow();
    static bigtime_t BusyLoopPollWindow();
    static bigtime_t ReplyPollWindow();

    // How long a loop polls in the gap to its next message, which begins now.
    static bigtime_t LoopGapPoll(AdaptiveSpin& loop, CpuProbe spare = CpuToSpare);
    // How long a sender polls for the answer it begins to wait for on a pooled connection.
    static bigtime_t ReplyPoll(AdaptiveSpin& answers, CpuProbe spare = CpuToSpare);
    // While a loop polls: its rings are looked at every turn, its sockets every this many.
    static constexpr unsigned kRingTurnsPerSocketLook = 16;
    // ... and while all its connections have rings and none waits for room, at most this often.
    static constexpr bigtime_t kRingsOnlySocketLookGap = 20;

    // Whether a loop sleeps on futexes: `rings` of its connections have a ring, `overSocket`
    // speaks over its socket alone (woken through epoll only, the watcher's hop would slow it
    // down), and one wait takes at most `mostWatches` rings. Its Poller then tells whether the
    // kernel can.
    static bool LoopSleepsOnFutexes(int rings, bool overSocket, int mostWatches)
    {
        return !overSocket && rings > 0 && rings <= mostWatches;
    }
    // Whether a pooled connection's thread sleeps on its ring's futex rather than in poll on
    // its socket, and the longest such sleep before a look at the socket for the peer's end.
    static bool PooledSleepsOnFutex(bool usesRing) { return usesRing; }
    static constexpr bigtime_t kPooledFutexSlice = 50000;

    // Whether a thread that brings a loop work does it itself (with the looper locked, and only
    // if the lock comes at once): while the loop sleeps. To a loop that is awake (busy, or
    // polling for its next message) the work is posted, which costs no more than the queue.
    static bool RunsWorkForLoop(bool loopSleeps) { return loopSleeps; }
    // Whether a loop told of such work wakes now to poll for what it brings back: while its
    // polling pays (`loopPolls`) and a CPU is spare, since a short poll on a busy machine would
    // mostly end before the answer.
    static bool WakesToPollAfterWork(bool loopPolls, CpuProbe spare = CpuToSpare)
    {
        return loopPolls && spare();
    }
};

} // namespace kivel::platform

#endif
