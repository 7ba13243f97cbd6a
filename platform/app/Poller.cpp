/*
 * Sockets and the wake descriptor share one epoll set, told apart by tag. Init must succeed before
 * the other calls are of use, since they work on the descriptors it creates. Wake writes to the
 * event descriptor, which ends a Wait in progress or makes the next one return at once; Wait
 * drains it and hands back only the other events.
 */
#include "Poller.h"

#include <cerrno>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kivel::platform {

namespace {

// The wake descriptor's tag: an address nothing else can have.
char gWakeTag;

} // namespace

status_t Poller::Init()
{
    fEpoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!fEpoll.Valid())
        return status_from_errno(errno);
    fWake.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!fWake.Valid())
        return status_from_errno(errno);
    return Watch(fWake.Get(), &gWakeTag, EPOLLIN);
}

status_t Poller::Watch(int fd, void* tag, uint32_t events)
{
    epoll_event event{};
    event.events = events;
    event.data.ptr = tag;
    if (::epoll_ctl(fEpoll.Get(), EPOLL_CTL_ADD, fd, &event) != 0)
        return status_from_errno(errno);
    return B_OK;
}

void Poller::Change(int fd, void* tag, uint32_t events)
{
    epoll_event event{};
    event.events = events;
    event.data.ptr = tag;
    ::epoll_ctl(fEpoll.Get(), EPOLL_CTL_MOD, fd, &event);
}

void Poller::Unwatch(int fd)
{
    ::epoll_ctl(fEpoll.Get(), EPOLL_CTL_DEL, fd, nullptr);
}

// The wake event takes up a slot of `capacity` too, so 0 can also mean that only a wake-up came.
int Poller::Wait(epoll_event* events, int capacity, int timeoutMs)
{
    int count = ::epoll_wait(fEpoll.Get(), events, capacity, timeoutMs);
    if (count < 0)
        return 0; // EINTR: the loop simply turns again
    int kept = 0;
    // Compacts in place: with socket, wake, socket, the third event moves to index 1 and 2 is
    // returned.
    for (int i = 0; i < count; ++i) {
        if (events[i].data.ptr == &gWakeTag)
            ConsumeWake();
        else
            events[kept++] = events[i];
    }
    return kept;
}

void Poller::Wake()
{
    uint64_t one = 1;
    size_t done;
    if (fWake.Valid())
        (void)sys::Write(fWake.Get(), &one, sizeof one, &done); // full, it is awake anyway
}

void Poller::ConsumeWake()
{
    uint64_t value;
    size_t done;
    // One read takes the whole counter, however many Wakes added to it; the next finds it zero
    // and, being non-blocking, ends the loop instead of hanging.
    while (sys::Read(fWake.Get(), &value, sizeof value, &done) == B_OK && done > 0) {
    }
}

} // namespace kivel::platform
