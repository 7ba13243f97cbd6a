#include "Sys.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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

status_t OpenFile(const std::string& path, int flags, mode_t mode, UniqueFd* out)
{
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return status_from_errno(errno);
    out->Reset(fd);
    return B_OK;
}

status_t WriteAll(int fd, const void* data, size_t size)
{
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, next, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return status_from_errno(errno);
        }
        if (n == 0)
            return B_IO_ERROR; // a file that takes nothing and says no error: a full device
        next += n;
        size -= static_cast<size_t>(n);
    }
    return B_OK;
}

status_t ReadAll(int fd, size_t limit, std::string* out)
{
    std::string text;
    char buffer[4096];
    while (text.size() < limit) {
        ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return status_from_errno(errno);
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    *out = std::move(text);
    return B_OK;
}

status_t RandomBytes(void* buffer, size_t size)
{
    char* next = static_cast<char*>(buffer);
    while (size > 0) {
        ssize_t n = ::getrandom(next, size, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return status_from_errno(errno);
        }
        next += n;
        size -= static_cast<size_t>(n);
    }
    return B_OK;
}

// Older C library headers do not name it yet.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

status_t PeerPidFd(int fd, UniqueFd* out)
{
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0)
        return errno == ENOPROTOOPT ? B_UNSUPPORTED : status_from_errno(errno);
    out->Reset(pidfd);
    return B_OK;
}

bool ProcessHoldsPid(int pidfd)
{
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

} // namespace kivel::platform::sys
