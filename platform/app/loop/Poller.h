// What a looper's loop sleeps on: one epoll set for its sockets, and a wake-up that other
// threads of the process use (a post while it sleeps, room in a queue it waits for, a quit).
// Watching is level-triggered; each watched descriptor carries a tag the loop tells apart.
// Every call may come from any thread (epoll_ctl is), the waits only from the loop's.
//
// The loop sleeps one of two ways, as the wait policy chooses (WaitPolicy.h):
//   - Wait: in epoll, woken by an event descriptor. Every wake of a sleeping loop costs a
//     write to a descriptor on one side and an epoll wake-up on the other.
//   - SleepOnFutexes: on futex words, those of its connections' rings (which their writers
//     in other processes wake) and a bell of its own (Wake). A futex wake-up costs less than an
//     epoll one, and a relayed round trip without spinning wakes a sleeping loop three times. The sockets still matter (a new connection, a peer's end, a doorbell for room):
//     a watcher thread sleeps in poll on the epoll set meanwhile and rings the bell when it
//     has events, which the loop then takes with a look that does not wait. The watcher stays
//     asleep as long as the sockets are quiet, so it costs nothing while rings carry the
//     traffic.
#ifndef KIVEL_PLATFORM_APP_POLLER_H
#define KIVEL_PLATFORM_APP_POLLER_H

#include <atomic>
#include <cstdint>
#include <sys/epoll.h>
#include <thread>
#include <vector>

#include "Errors.h"
#include "Sys.h"

namespace kivel::platform {

class Poller {
public:
    Poller() = default;
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Creates the descriptors: B_OK or why not.
    status_t Init();

    // `events` as for epoll (EPOLLIN, EPOLLOUT...). Hang-ups are reported whatever the events
    // asked for: a socket that is to be left alone for a while must be unwatched, not changed
    // to no events, or its hang-up spins the loop.
    status_t Watch(int fd, void* tag, uint32_t events);
    void Change(int fd, void* tag, uint32_t events);
    void Unwatch(int fd);

    // Waits for events until `timeoutMs` (-1: no limit; 0: just looks). The count, the wake-up
    // already consumed (its event is left out).
    int Wait(epoll_event* events, int capacity, int timeoutMs);
    // The most words SleepOnFutexes takes besides its own bell.
    static constexpr int kMaxSleepWatches = sys::kMaxFutexWatches - 1;
    // Whether the loop may sleep on futexes now; starts the watcher the first time. False
    // where the kernel cannot wait on several (before Linux 5.16), or once a wait failed.
    bool FutexSleepAvailable();
    // After FutexSleepAvailable: sleeps until one of `watches` (at most kMaxSleepWatches)
    // changes or is woken, Wake is called or the sockets have events, at most `timeoutMs` as
    // for Wait, and gives the events as Wait does.
    int SleepOnFutexes(const std::vector<sys::FutexWatch>& watches, int timeoutMs, epoll_event* events,
                       int capacity);
    void Wake();
    // The descriptor that becomes readable on Wake, for a wait that polls a single socket
    // besides; ConsumeWake empties it.
    int WakeFd() const { return fWake.Get(); }
    void ConsumeWake();

private:
    // The watcher thread: sleeps in poll on the epoll set while asked to, rings the bell.
    void WatchSockets();
    void RingBell();

    sys::UniqueFd fEpoll;
    sys::UniqueFd fWake;
    std::atomic<bool> fFutexesWork{true};
    // Wake sets it; a loop sleeping on futexes waits for it to change.
    std::atomic<uint32> fBell{0};
    std::atomic<bool> fOnFutexes{false}; // the loop sleeps (or is about to) on futexes
    // The watcher: 1 while it is to watch the sockets, back to 0 as it rings for them.
    std::atomic<uint32> fWatch{0};
    std::atomic<bool> fSocketsReady{false};
    std::atomic<bool> fStopping{false};
    std::thread fWatcher;
};

} // namespace kivel::platform

#endif
