// What a looper's loop sleeps on: one epoll set for its sockets, and an event descriptor that
// other threads write to wake it (a post while it sleeps, room in a queue it waits for, a quit).
// Watching is level-triggered; each watched descriptor carries a tag the loop tells apart.
// Every call may come from any thread (epoll_ctl is), Wait only from the loop's.
#ifndef KIVEL_PLATFORM_APP_POLLER_H
#define KIVEL_PLATFORM_APP_POLLER_H

#include <cstdint>
#include <sys/epoll.h>

#include "Errors.h"
#include "Sys.h"

namespace kivel::platform {

class Poller {
public:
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
    void Wake();
    // The descriptor that becomes readable on Wake, for a wait that polls a single socket
    // besides; ConsumeWake empties it.
    int WakeFd() const { return fWake.Get(); }
    void ConsumeWake();

private:
    sys::UniqueFd fEpoll;
    sys::UniqueFd fWake;
};

} // namespace kivel::platform

#endif
