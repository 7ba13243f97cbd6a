// The syscall layer: Unix stream sockets, their peers, and descriptors passed over them.
#include "Sys.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "Errors.h"
#include "OS.h"
#include "SysFailure.h"

namespace kivel::platform::sys {

using namespace detail;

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

status_t Send(int fd, const void* data, size_t size, int flags, size_t* done)
{
    ssize_t put = Retrying([&] { return ::send(fd, data, size, flags | MSG_NOSIGNAL); });
    if (put < 0) {
        *done = 0;
        return errno == EAGAIN ? B_WOULD_BLOCK : FailedOnFd("send", fd);
    }
    *done = static_cast<size_t>(put);
    return B_OK;
}

status_t Receive(int fd, void* buffer, size_t size, int flags, size_t* done)
{
    ssize_t got = Retrying([&] { return ::recv(fd, buffer, size, flags); });
    if (got < 0) {
        *done = 0;
        return errno == EAGAIN ? B_WOULD_BLOCK : FailedOnFd("recv", fd);
    }
    *done = static_cast<size_t>(got);
    return B_OK;
}

status_t Accept(int listening, int flags, UniqueFd* out)
{
    int fd = Retrying([&] {
        return ::accept4(listening, nullptr, nullptr, flags | SOCK_CLOEXEC);
    });
    if (fd < 0) {
        if (errno == EAGAIN || errno == ECONNABORTED)
            return B_WOULD_BLOCK;
        return FailedOnFd("accept4", listening);
    }
    out->Reset(fd);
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

// --- Stream sockets without blocking, and connecting within a deadline.

status_t SendNow(int fd, const void* data, size_t size, size_t* sent)
{
    iovec vector{const_cast<void*>(data), size};
    return SendVectorsNow(fd, &vector, 1, sent);
}

namespace {

// One sendmsg that never blocks nor raises SIGPIPE: what it took, 0 when the socket is full.
status_t SendMessageNow(int fd, const msghdr& message, size_t* sent)
{
    *sent = 0;
    for (;;) {
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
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

} // namespace

status_t SendVectorsNow(int fd, iovec* vectors, int count, size_t* sent)
{
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = static_cast<size_t>(count);
    return SendMessageNow(fd, message, sent);
}

status_t SendWithDescriptor(int socket, char byte, int fd, size_t* sent)
{
    iovec vector{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return SendMessageNow(socket, message, sent);
}

status_t ReceiveWithDescriptor(int socket, void* data, size_t size, size_t* received, UniqueFd* fd)
{
    *received = 0;
    fd->Reset();
    iovec vector{data, size};
    // Room for more than one: whatever else a peer passes is closed, never kept unknown.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    for (;;) {
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EAGAIN)
                return B_OK;
            if (errno == EINTR)
                continue;
            return status_from_errno(errno);
        }
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
                continue;
            size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof passed);
                if (!fd->Valid())
                    fd->Reset(passed);
                else
                    ::close(passed);
            }
        }
        if (n == 0)
            return size == 0 ? B_OK : B_BAD_PORT_ID;
        *received = static_cast<size_t>(n);
        return B_OK;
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
