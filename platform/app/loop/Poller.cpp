#include "loop/Poller.h"

#include <algorithm>
#include <cerrno>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

#include "OS.h"

namespace kivel::platform {

namespace {

// The wake descriptor's tag: an address nothing else can have.
char gWakeTag;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer runs a signal's handler only once the thread it landed on calls into a
// function it intercepts, and the raw futex syscall is none: a quit signal taken while the
// loop sleeps there would wait for the next wake. The sleep is cut in slices, with a look at
// the sockets between them that lets the handler run and shows what it wrote.
constexpr bigtime_t kFutexSleepSlice = 50000;
#else
constexpr bigtime_t kFutexSleepSlice = 0;
#endif

uint32* Word(std::atomic<uint32>& atomic)
{
    static_assert(sizeof(std::atomic<uint32>) == sizeof(uint32), "a futex is the word itself");
    return reinterpret_cast<uint32*>(&atomic);
}

} // namespace

Poller::~Poller()
{
    if (!fWatcher.joinable())
        return;
    fStopping.store(true, std::memory_order_seq_cst);
    fWatch.store(1, std::memory_order_seq_cst);
    sys::FutexWakePrivate(Word(fWatch));
    uint64_t one = 1;
    size_t done;
    (void)sys::Write(fWake.Get(), &one, sizeof one, &done); // ends the watcher's poll
    fWatcher.join();
}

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

int Poller::Wait(epoll_event* events, int capacity, int timeoutMs)
{
    // A Wake that took the loop for asleep on futexes rang only the bell (see Wake).
    if (timeoutMs != 0 && fBell.load(std::memory_order_seq_cst) != 0)
        timeoutMs = 0;
    int count = ::epoll_wait(fEpoll.Get(), events, capacity, timeoutMs);
    // Whatever rang is looked at by the turn to come: the bell is for the next sleep.
    fBell.store(0, std::memory_order_seq_cst);
    if (count < 0)
        return 0; // EINTR: the loop simply turns again
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        if (events[i].data.ptr == &gWakeTag)
            ConsumeWake();
        else
            events[kept++] = events[i];
    }
    return kept;
}

bool Poller::FutexSleepAvailable()
{
    if (!fFutexesWork.load(std::memory_order_relaxed))
        return false;
    if (!fWatcher.joinable()) {
        try {
            fWatcher = std::thread([this] { WatchSockets(); });
        } catch (const std::system_error&) {
            fFutexesWork.store(false, std::memory_order_relaxed);
            return false;
        }
    }
    return true;
}

int Poller::SleepOnFutexes(const std::vector<sys::FutexWatch>& watches, int timeoutMs, epoll_event* events,
                           int capacity)
{
    if (fWatch.load(std::memory_order_acquire) == 0) {
        fWatch.store(1, std::memory_order_seq_cst);
        sys::FutexWakePrivate(Word(fWatch));
    }
    sys::FutexWatch all[sys::kMaxFutexWatches];
    all[0] = {Word(fBell), 0, false};
    int count = 1 + static_cast<int>(std::min<size_t>(watches.size(), kMaxSleepWatches));
    std::copy_n(watches.begin(), count - 1, all + 1);
    bigtime_t deadline = timeoutMs < 0 ? B_INFINITE_TIMEOUT : system_time() + bigtime_t{timeoutMs} * 1000;

    // Pairs with Wake: either it sees that the loop sleeps here and wakes the bell, or the
    // wait sees the bell rung and does not sleep.
    status_t status;
    bool socketsReady = false;
    for (;;) {
        bigtime_t until = kFutexSleepSlice > 0 ? std::min(deadline, system_time() + kFutexSleepSlice) : deadline;
        fOnFutexes.store(true, std::memory_order_seq_cst);
        status = sys::FutexWaitAny(all, count, until);
        fOnFutexes.store(false, std::memory_order_seq_cst);
        if (status != B_TIMED_OUT || until == deadline)
            break;
        pollfd item{fEpoll.Get(), POLLIN, 0};
        if (::poll(&item, 1, 0) > 0) {
            socketsReady = true;
            break;
        }
    }
    fBell.store(0, std::memory_order_seq_cst);
    if (status != B_OK && status != B_TIMED_OUT)
        fFutexesWork.store(false, std::memory_order_relaxed); // the loop turns, and sleeps in epoll from now on
    if (!fSocketsReady.exchange(false, std::memory_order_acq_rel) && !socketsReady)
        return 0;
    return Wait(events, capacity, 0);
}

void Poller::WatchSockets()
{
    sys::NameThisThread("kivel watcher");
    for (;;) {
        while (fWatch.load(std::memory_order_acquire) == 0)
            (void)sys::FutexWaitPrivate(Word(fWatch), 0, B_INFINITE_TIMEOUT);
        if (fStopping.load(std::memory_order_acquire))
            return;
        pollfd item{fEpoll.Get(), POLLIN, 0};
        int ready = ::poll(&item, 1, -1);
        if (fStopping.load(std::memory_order_acquire))
            return;
        if (ready <= 0)
            continue; // EINTR
        fSocketsReady.store(true, std::memory_order_release);
        fWatch.store(0, std::memory_order_seq_cst);
        RingBell();
    }
}

void Poller::RingBell()
{
    fBell.store(1, std::memory_order_seq_cst);
    sys::FutexWakePrivate(Word(fBell));
}

void Poller::Wake()
{
    fBell.store(1, std::memory_order_seq_cst);
    if (fOnFutexes.load(std::memory_order_seq_cst)) {
        sys::FutexWakePrivate(Word(fBell));
        return;
    }
    uint64_t one = 1;
    size_t done;
    if (fWake.Valid())
        (void)sys::Write(fWake.Get(), &one, sizeof one, &done); // full, it is awake anyway
}

void Poller::ConsumeWake()
{
    uint64_t value;
    size_t done;
    while (sys::Read(fWake.Get(), &value, sizeof value, &done) == B_OK && done > 0) {
    }
}

} // namespace kivel::platform
