// The syscall layer's own part: the descriptor owner, deadlines, the record of the last
// failure, waits on descriptors, randomness, processes and threads. Files and attributes are in
// SysFiles.cpp, sockets and descriptor passing in SysSockets.cpp, memory files and futexes in
// SysMemory.cpp.
#include "Sys.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Errors.h"
#include "OS.h"
#include "SysFailure.h"

namespace kivel::platform::sys {

using namespace detail;

// The other object gives up its descriptor before this one closes its own, so two objects never
// own the same number.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other)
        Reset(other.Release());
    return *this;
}

// The caller must close what it gets; the object is left empty at -1 and its destructor has
// nothing to do.
int UniqueFd::Release()
{
    int fd = fFd;
    fFd = -1;
    return fd;
}

// Must not be given the descriptor it already holds, which would be closed and then kept. An error
// from close is dropped here; use Close to learn of it.
void UniqueFd::Reset(int fd)
{
    if (fFd >= 0)
        ::close(fFd); // never retried: on Linux the descriptor is gone even after EINTR
    fFd = fd;
}

status_t SetNonBlocking(int fd)
{
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return status_from_errno(errno);
    return B_OK;
}

// A negative timeout counts as zero and gives a deadline that is due at once.
bigtime_t DeadlineAfter(bigtime_t timeout)
{
    if (timeout == B_INFINITE_TIMEOUT)
        return B_INFINITE_TIMEOUT;
    if (timeout < 0)
        timeout = 0;
    bigtime_t now = system_time();
    // Compared by subtraction because now + timeout could overflow; a timeout too long to add
    // becomes an infinite one.
    if (timeout > B_INFINITE_TIMEOUT - now)
        return B_INFINITE_TIMEOUT;
    return now + timeout;
}

int PollTimeoutUntil(bigtime_t deadline)
{
    if (deadline == B_INFINITE_TIMEOUT)
        return -1;
    bigtime_t left = deadline - system_time();
    if (left <= 0)
        return 0;
    // Rounded up: 1500 microseconds become 2 ms, and 1 becomes 1 ms. Rounding down would give 0
    // and make a waiting loop spin until the deadline.
    bigtime_t ms = (left + 999) / 1000;
    // One wait is capped at 1000000 ms, under 17 minutes, so the value fits an int. A timeout of
    // poll therefore need not mean the deadline has come, and callers must check the clock and
    // loop.
    return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

// --- The system calls of the kits, each wrapped once.

namespace {

// A success does not clear the record, so it says something about a call only right after that
// call failed on the same thread.
thread_local SysError tLastError;

} // namespace

namespace detail {

// Records the failure errno describes and returns its status. `subject` is copied, so it may
// be a temporary.
status_t Failed(const char* call, std::string_view subject)
{
    // Saved before anything else, since copying the subject may allocate and change errno.
    int error = errno;
    // Only the pointer is kept, so `call` must be a string literal or live as long as the record.
    tLastError.call = call;
    tLastError.subject.assign(subject);
    tLastError.error = error;
    tLastError.status = status_from_errno(error);
    return tLastError.status;
}

// A null path is recorded as an empty subject, which Text leaves out along with its parentheses.
status_t Failed(const char* call, const char* path)
{
    return Failed(call, std::string_view(path != nullptr ? path : ""));
}

std::string FdSubject(int fd)
{
    return "fd " + std::to_string(fd);
}

status_t FailedOnFd(const char* call, int fd)
{
    // Building the subject may change errno, so it is put back before Failed reads it.
    int error = errno;
    std::string subject = FdSubject(fd);
    errno = error;
    return Failed(call, subject);
}

} // namespace detail

std::string SysError::Text() const
{
    // The state of a thread on which nothing has failed yet.
    if (*call == '\0')
        return "no system call has failed";
    // A failed open of /a gives, for instance, "open(/a): No such file or directory".
    std::string text = call;
    if (!subject.empty())
        text.append("(").append(subject).append(")");
    char buffer[128];
    // The GNU strerror_r, which may return a static text instead of filling the buffer.
    text.append(": ").append(::strerror_r(error, buffer, sizeof buffer));
    return text;
}

// Refers to the calling thread's own record, which its next recorded failure overwrites: copy it
// to keep it or to hand it to another thread.
const SysError& LastError()
{
    return tLastError;
}

std::string ErrorText()
{
    return tLastError.Text();
}

status_t Poll(pollfd* fds, nfds_t count, bigtime_t deadline, int* ready)
{
    while (true) {
        // Worked out anew each round, so signals and capped slices do not lengthen the wait. A
        // deadline already past gives 0, which still checks the descriptors once.
        int result = ::poll(fds, count, PollTimeoutUntil(deadline));
        if (result > 0) {
            *ready = result;
            return B_OK;
        }
        if (result == 0) {
            // A far deadline is waited for in slices (PollTimeoutUntil caps each one).
            if (deadline != B_INFINITE_TIMEOUT && system_time() >= deadline)
                return B_TIMED_OUT;
            continue;
        }
        if (errno != EINTR)
            return Failed("poll", std::string_view());
    }
}

status_t RandomBytes(void* buffer, size_t size)
{
    char* next = static_cast<char*>(buffer);
    while (size > 0) {
        ssize_t n = ::getrandom(next, size, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Failed("getrandom", std::string_view());
        }
        next += n;
        size -= static_cast<size_t>(n);
    }
    return B_OK;
}

bool ProcessHoldsPid(int pidfd)
{
    // Signal 0 delivers nothing and only runs the kernel's checks. A process that has exited but
    // has not been waited for by its parent still counts.
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

status_t PollUntil(int fd, short events, bigtime_t deadline)
{
    for (;;) {
        pollfd item{fd, events, 0};
        int ready = ::poll(&item, 1, PollTimeoutUntil(deadline));
        // Also reached for POLLERR and POLLHUP, which poll reports unasked. The events are not
        // passed on, so the caller learns of them from its next read or write.
        if (ready > 0)
            return B_OK;
        if (ready == 0) {
            // poll counts in milliseconds: it may give up a little before the deadline.
            if (deadline != B_INFINITE_TIMEOUT && system_time() >= deadline)
                return B_TIMED_OUT;
            continue;
        }
        if (errno != EINTR)
            return status_from_errno(errno);
    }
}

// --- Stopping a thread that sleeps in poll or epoll.

status_t StopEvent::Init()
{
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return Failed("eventfd", std::string_view());
    fFd.Reset(fd);
    return B_OK;
}

status_t StopEvent::WatchFrom(int epoll, uint64 data) const
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = data;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fFd.Get(), &event) != 0)
        return FailedOnFd("epoll_ctl", epoll);
    return B_OK;
}

void StopEvent::Stop()
{
    uint64_t one = 1;
    if (fFd.Valid())
        (void)!::write(fFd.Get(), &one, sizeof one); // an eventfd takes it whole, or is full already
}

} // namespace kivel::platform::sys
