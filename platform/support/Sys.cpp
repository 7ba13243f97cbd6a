#include "Sys.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "Errors.h"
#include "OS.h"

namespace kivel::platform::sys {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other)
        Reset(other.Release());
    return *this;
}

int UniqueFd::Release()
{
    int fd = fFd;
    fFd = -1;
    return fd;
}

void UniqueFd::Reset(int fd)
{
    if (fFd >= 0)
        ::close(fFd); // never retried: on Linux the descriptor is gone even after EINTR
    fFd = fd;
}

namespace {

status_t FillAddress(const std::string& path, sockaddr_un* address)
{
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path)
        return B_NAME_TOO_LONG;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return B_OK;
}

} // namespace

status_t ConnectUnix(const std::string& path, UniqueFd* out)
{
    sockaddr_un address;
    if (status_t status = FillAddress(path, &address); status != B_OK)
        return status;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid())
        return status_from_errno(errno);
    int result;
    do {
        result = ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // A socket file without a listener, or none at all, both mean the target is gone.
        return (errno == ENOENT || errno == ECONNREFUSED) ? B_BAD_PORT_ID : status_from_errno(errno);
    }
    *out = std::move(fd);
    return B_OK;
}

status_t ListenUnix(const std::string& path, UniqueFd* out)
{
    sockaddr_un address;
    if (status_t status = FillAddress(path, &address); status != B_OK)
        return status;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid())
        return status_from_errno(errno);
    ::unlink(path.c_str()); // a socket left by a dead process of the same id
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return status_from_errno(errno);
    if (::listen(fd.Get(), 512) != 0)
        return status_from_errno(errno);
    *out = std::move(fd);
    return B_OK;
}

status_t SetNonBlocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return status_from_errno(errno);
    return B_OK;
}

status_t PeerCredentials(int fd, pid_t* pid, uid_t* uid)
{
    ucred credentials;
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return status_from_errno(errno);
    *pid = credentials.pid;
    *uid = credentials.uid;
    return B_OK;
}

bigtime_t DeadlineAfter(bigtime_t timeout)
{
    if (timeout == B_INFINITE_TIMEOUT)
        return B_INFINITE_TIMEOUT;
    if (timeout < 0)
        timeout = 0;
    bigtime_t now = system_time();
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
    bigtime_t ms = (left + 999) / 1000;
    return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

// --- Stream sockets without blocking, and connecting within a deadline.

status_t SendNow(int fd, const void* data, size_t size, size_t* sent)
{
    *sent = 0;
    for (;;) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            *sent = static_cast<size_t>(n);
            return B_OK;
        }
        if (errno == EAGAIN)
            return B_OK;
        if (errno != EINTR)
            return status_from_errno(errno);
    }
}

status_t ReceiveNow(int fd, void* data, size_t size, size_t* received)
{
    *received = 0;
    for (;;) {
        ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
        if (n > 0) {
            *received = static_cast<size_t>(n);
            return B_OK;
        }
        if (n == 0)
            return size == 0 ? B_OK : B_BAD_PORT_ID;
        if (errno == EAGAIN)
            return B_OK;
        if (errno != EINTR)
            return status_from_errno(errno);
    }
}

status_t PollUntil(int fd, short events, bigtime_t deadline)
{
    for (;;) {
        pollfd item{fd, events, 0};
        int ready = ::poll(&item, 1, PollTimeoutUntil(deadline));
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

namespace {

// The longest send timeout asked of the kernel at once; a longer wait is made of several.
constexpr bigtime_t kLongestConnectWait = 3600LL * 1000000;

status_t SetSendTimeout(int fd, bigtime_t micros)
{
    timeval span{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &span, sizeof span) != 0)
        return status_from_errno(errno);
    return B_OK;
}

} // namespace

status_t ConnectUnixBefore(const std::string& path, bigtime_t deadline, UniqueFd* out)
{
    sockaddr_un address;
    if (status_t status = FillAddress(path, &address); status != B_OK)
        return status;
    // A Unix socket's non-blocking connect does not wait in line for room in the backlog: it
    // fails with EAGAIN at once, and there is nothing to poll for. So a connect that may wait
    // is a blocking one, bounded by the socket's send timeout, which the kernel applies to it.
    bool mayWait = deadline == B_INFINITE_TIMEOUT || system_time() < deadline;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (mayWait ? 0 : SOCK_NONBLOCK), 0));
    if (!fd.Valid())
        return status_from_errno(errno);
    for (;;) {
        if (mayWait) {
            bigtime_t wait = kLongestConnectWait;
            if (deadline != B_INFINITE_TIMEOUT) {
                bigtime_t left = deadline - system_time();
                if (left <= 0)
                    return B_TIMED_OUT;
                wait = std::min(left, wait);
            }
            if (status_t status = SetSendTimeout(fd.Get(), wait); status != B_OK)
                return status;
        }
        if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            break;
        if (errno == EINTR)
            continue; // unlike TCP's, an interrupted Unix connect may simply be made again
        if (errno == EAGAIN) {
            if (!mayWait)
                return B_WOULD_BLOCK;
            continue; // the wait ran out: the deadline tells whether it was the last one
        }
        // A socket file without a listener, or none at all, both mean the target is gone.
        return (errno == ENOENT || errno == ECONNREFUSED) ? B_BAD_PORT_ID : status_from_errno(errno);
    }
    if (mayWait) {
        if (status_t status = SetSendTimeout(fd.Get(), 0); status != B_OK)
            return status;
        if (status_t status = SetNonBlocking(fd.Get()); status != B_OK)
            return status;
    }
    *out = std::move(fd);
    return B_OK;
}

} // namespace kivel::platform::sys
