#include "Sys.h"

#include <sys/random.h>
#include <sys/syscall.h>
#include <algorithm>
#include <sys/time.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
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

// --- The system calls of the kits, each wrapped once.

namespace {

thread_local SysError tLastError;

// Records the failure errno describes and returns its status. `subject` is copied, so it may
// be a temporary.
status_t Failed(const char* call, std::string_view subject)
{
    int error = errno;
    tLastError.call = call;
    tLastError.subject.assign(subject);
    tLastError.error = error;
    tLastError.status = status_from_errno(error);
    return tLastError.status;
}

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
    int error = errno;
    std::string subject = FdSubject(fd);
    errno = error;
    return Failed(call, subject);
}

// Runs `call` (a system call returning -1 with errno on failure) until a signal no longer
// interrupts it.
template <typename Call>
auto Retrying(Call call)
{
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

} // namespace

std::string SysError::Text() const
{
    if (*call == '\0')
        return "no system call has failed";
    std::string text = call;
    if (!subject.empty())
        text.append("(").append(subject).append(")");
    char buffer[128];
    // The GNU strerror_r, which may return a static text instead of filling the buffer.
    text.append(": ").append(::strerror_r(error, buffer, sizeof buffer));
    return text;
}

const SysError& LastError()
{
    return tLastError;
}

std::string ErrorText()
{
    return tLastError.Text();
}

status_t Open(const char* path, int flags, UniqueFd* out, mode_t mode)
{
    int fd = Retrying([&] { return ::open(path, flags | O_CLOEXEC, mode); });
    if (fd < 0)
        return Failed("open", path);
    out->Reset(fd);
    return B_OK;
}

status_t OpenAt(int directory, const char* name, int flags, UniqueFd* out, mode_t mode)
{
    int fd = Retrying([&] { return ::openat(directory, name, flags | O_CLOEXEC, mode); });
    if (fd < 0)
        return Failed("openat", name);
    out->Reset(fd);
    return B_OK;
}

status_t Close(UniqueFd* fd)
{
    int raw = fd->Release();
    if (raw < 0)
        return B_OK;
    if (::close(raw) != 0 && errno != EINTR)
        return FailedOnFd("close", raw);
    return B_OK;
}

status_t Read(int fd, void* buffer, size_t size, size_t* done)
{
    ssize_t got = Retrying([&] { return ::read(fd, buffer, size); });
    if (got < 0) {
        *done = 0;
        return errno == EAGAIN ? B_WOULD_BLOCK : FailedOnFd("read", fd);
    }
    *done = static_cast<size_t>(got);
    return B_OK;
}

status_t ReadAt(int fd, void* buffer, size_t size, off_t offset, size_t* done)
{
    ssize_t got = Retrying([&] { return ::pread(fd, buffer, size, offset); });
    if (got < 0) {
        *done = 0;
        return errno == EAGAIN ? B_WOULD_BLOCK : FailedOnFd("pread", fd);
    }
    *done = static_cast<size_t>(got);
    return B_OK;
}

status_t ReadFully(int fd, void* buffer, size_t size, size_t* done)
{
    char* bytes = static_cast<char*>(buffer);
    *done = 0;
    while (*done < size) {
        size_t got;
        if (status_t status = Read(fd, bytes + *done, size - *done, &got); status != B_OK)
            return status;
        if (got == 0)
            break;
        *done += got;
    }
    return B_OK;
}

status_t ReadFullyAt(int fd, void* buffer, size_t size, off_t offset, size_t* done)
{
    char* bytes = static_cast<char*>(buffer);
    *done = 0;
    while (*done < size) {
        size_t got;
        status_t status = ReadAt(fd, bytes + *done, size - *done, offset + off_t(*done), &got);
        if (status != B_OK)
            return status;
        if (got == 0)
            break;
        *done += got;
    }
    return B_OK;
}

status_t Write(int fd, const void* data, size_t size, size_t* done)
{
    ssize_t put = Retrying([&] { return ::write(fd, data, size); });
    if (put < 0) {
        *done = 0;
        return errno == EAGAIN ? B_WOULD_BLOCK : FailedOnFd("write", fd);
    }
    *done = static_cast<size_t>(put);
    return B_OK;
}

status_t WriteAt(int fd, const void* data, size_t size, off_t offset, size_t* done)
{
    ssize_t put = Retrying([&] { return ::pwrite(fd, data, size, offset); });
    if (put < 0) {
        *done = 0;
        return errno == EAGAIN ? B_WOULD_BLOCK : FailedOnFd("pwrite", fd);
    }
    *done = static_cast<size_t>(put);
    return B_OK;
}

status_t WriteFully(int fd, const void* data, size_t size, size_t* done)
{
    const char* bytes = static_cast<const char*>(data);
    size_t total = 0;
    status_t status = B_OK;
    while (total < size) {
        size_t put;
        if (status = Write(fd, bytes + total, size - total, &put); status != B_OK)
            break;
        if (put == 0) {
            status = B_IO_ERROR; // a descriptor that takes nothing would be asked for ever
            break;
        }
        total += put;
    }
    if (done != nullptr)
        *done = total;
    return status;
}

status_t WriteFullyAt(int fd, const void* data, size_t size, off_t offset, size_t* done)
{
    const char* bytes = static_cast<const char*>(data);
    size_t total = 0;
    status_t status = B_OK;
    while (total < size) {
        size_t put;
        status = WriteAt(fd, bytes + total, size - total, offset + off_t(total), &put);
        if (status != B_OK)
            break;
        if (put == 0) {
            status = B_IO_ERROR;
            break;
        }
        total += put;
    }
    if (done != nullptr)
        *done = total;
    return status;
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

status_t SetStatusFlags(int fd, int flags)
{
    if (::fcntl(fd, F_SETFL, flags) != 0)
        return FailedOnFd("fcntl", fd);
    return B_OK;
}

status_t Seek(int fd, off_t offset, int whence, off_t* position)
{
    off_t result = ::lseek(fd, offset, whence);
    if (result < 0)
        return FailedOnFd("lseek", fd);
    *position = result;
    return B_OK;
}

status_t Fstat(int fd, struct stat* st)
{
    struct stat found;
    if (Retrying([&] { return ::fstat(fd, &found); }) != 0)
        return FailedOnFd("fstat", fd);
    *st = found;
    return B_OK;
}

status_t FstatAt(int directory, const char* name, struct stat* st, int flags)
{
    struct stat found;
    if (Retrying([&] { return ::fstatat(directory, name, &found, flags); }) != 0)
        return Failed("fstatat", name);
    *st = found;
    return B_OK;
}

status_t Stat(const char* path, struct stat* st)
{
    struct stat found;
    if (Retrying([&] { return ::stat(path, &found); }) != 0)
        return Failed("stat", path);
    *st = found;
    return B_OK;
}

status_t Lstat(const char* path, struct stat* st)
{
    struct stat found;
    if (Retrying([&] { return ::lstat(path, &found); }) != 0)
        return Failed("lstat", path);
    *st = found;
    return B_OK;
}

status_t Ftruncate(int fd, off_t size)
{
    if (Retrying([&] { return ::ftruncate(fd, size); }) != 0)
        return FailedOnFd("ftruncate", fd);
    return B_OK;
}

status_t Mkdir(const char* path, mode_t mode)
{
    if (Retrying([&] { return ::mkdir(path, mode); }) != 0)
        return Failed("mkdir", path);
    return B_OK;
}

status_t MakeDirectories(const std::string& path, mode_t mode)
{
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        std::string prefix = path.substr(0, end);
        if (status_t status = Mkdir(prefix.c_str(), mode); status != B_OK && status != B_FILE_EXISTS)
            return status;
        if (end == std::string::npos)
            return B_OK;
    }
}

status_t Rename(const char* from, const char* to)
{
    if (Retrying([&] { return ::rename(from, to); }) != 0) {
        int error = errno;
        std::string subject = std::string(from) + ", " + to;
        errno = error;
        return Failed("rename", subject);
    }
    return B_OK;
}

status_t Unlink(const char* path)
{
    if (Retrying([&] { return ::unlink(path); }) != 0)
        return Failed("unlink", path);
    return B_OK;
}

status_t RealPath(const char* path, std::string* out)
{
    char* resolved = ::realpath(path, nullptr);
    if (resolved == nullptr)
        return Failed("realpath", path);
    *out = resolved;
    std::free(resolved);
    return B_OK;
}

namespace {

// "/a/b, user.x" or "fd 7, user.x": where an attribute call failed.
status_t FailedOnXattr(const char* call, int fd, const char* path, const char* name)
{
    int error = errno;
    std::string subject = path != nullptr ? std::string(path) : FdSubject(fd);
    if (name != nullptr)
        subject.append(", ").append(name);
    errno = error;
    return Failed(call, subject);
}

} // namespace

status_t GetXattr(int fd, const char* path, const char* name, void* value, size_t size,
                  size_t* done)
{
    ssize_t got = Retrying([&] {
        return path != nullptr ? ::lgetxattr(path, name, value, size)
                               : ::fgetxattr(fd, name, value, size);
    });
    if (got < 0)
        return FailedOnXattr(path != nullptr ? "lgetxattr" : "fgetxattr", fd, path, name);
    *done = static_cast<size_t>(got);
    return B_OK;
}

status_t SetXattr(int fd, const char* path, const char* name, const void* value, size_t size)
{
    int result = Retrying([&] {
        return path != nullptr ? ::lsetxattr(path, name, value, size, 0)
                               : ::fsetxattr(fd, name, value, size, 0);
    });
    if (result != 0)
        return FailedOnXattr(path != nullptr ? "lsetxattr" : "fsetxattr", fd, path, name);
    return B_OK;
}

status_t RemoveXattr(int fd, const char* path, const char* name)
{
    int result = Retrying([&] {
        return path != nullptr ? ::lremovexattr(path, name) : ::fremovexattr(fd, name);
    });
    if (result != 0)
        return FailedOnXattr(path != nullptr ? "lremovexattr" : "fremovexattr", fd, path, name);
    return B_OK;
}

status_t ListXattr(int fd, const char* path, char* list, size_t size, size_t* done)
{
    ssize_t got = Retrying([&] {
        return path != nullptr ? ::llistxattr(path, list, size) : ::flistxattr(fd, list, size);
    });
    if (got < 0)
        return FailedOnXattr(path != nullptr ? "llistxattr" : "flistxattr", fd, path, nullptr);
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

status_t Poll(pollfd* fds, nfds_t count, bigtime_t deadline, int* ready)
{
    while (true) {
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

// --- Reading whole small files, randomness, processes.

status_t ReadAll(int fd, size_t limit, std::string* out)
{
    std::string text;
    char buffer[4096];
    while (text.size() < limit) {
        size_t done = 0;
        if (status_t status = Read(fd, buffer, std::min(sizeof buffer, limit - text.size()), &done);
            status != B_OK)
            return status;
        if (done == 0)
            break;
        text.append(buffer, done);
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
            return Failed("getrandom", std::string_view());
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

status_t CreateSealedMemory(const char* name, size_t size, UniqueFd* out)
{
    UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.Valid())
        return status_from_errno(errno);
    if (status_t status = Ftruncate(fd.Get(), static_cast<off_t>(size)); status != B_OK)
        return status;
    if (::fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        return status_from_errno(errno);
    *out = std::move(fd);
    return B_OK;
}

bool IsSealedMemory(int fd, size_t size)
{
    int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & F_SEAL_SHRINK) == 0)
        return false;
    struct stat st;
    return Fstat(fd, &st) == B_OK && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == size;
}

status_t MapShared(int fd, size_t size, void** address)
{
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED)
        return status_from_errno(errno);
    *address = mapped;
    return B_OK;
}

void Unmap(void* address, size_t size)
{
    if (address != nullptr)
        ::munmap(address, size);
}

status_t FutexWaitShared(uint32* word, uint32 expected, bigtime_t timeout)
{
    timespec wait{static_cast<time_t>(timeout / 1000000), static_cast<long>(timeout % 1000000) * 1000};
    if (::syscall(SYS_futex, word, FUTEX_WAIT, expected, &wait, nullptr, 0) == 0)
        return B_OK;
    return errno == ETIMEDOUT ? B_TIMED_OUT : B_OK; // EAGAIN: it had changed; EINTR: look again
}

void FutexWakeShared(uint32* word)
{
    ::syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

status_t FutexWaitPrivate(uint32* word, uint32 expected, bigtime_t timeout)
{
    timespec wait{static_cast<time_t>(timeout / 1000000), static_cast<long>(timeout % 1000000) * 1000};
    timespec* limit = timeout == B_INFINITE_TIMEOUT ? nullptr : &wait;
    if (::syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, limit, nullptr, 0) == 0)
        return B_OK;
    return errno == ETIMEDOUT ? B_TIMED_OUT : B_OK;
}

void FutexWakePrivate(uint32* word)
{
    ::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

status_t FutexWaitAny(const FutexWatch* watches, int count, bigtime_t deadline)
{
    if (count <= 0 || count > kMaxFutexWatches)
        return B_BAD_VALUE;
    futex_waitv waiters[kMaxFutexWatches];
    for (int i = 0; i < count; ++i) {
        waiters[i] = futex_waitv{};
        waiters[i].val = watches[i].expected;
        waiters[i].uaddr = reinterpret_cast<uintptr_t>(watches[i].word);
        waiters[i].flags = FUTEX_32 | (watches[i].shared ? 0 : FUTEX_PRIVATE_FLAG);
    }
    timespec until{static_cast<time_t>(deadline / 1000000), static_cast<long>(deadline % 1000000) * 1000};
    timespec* limit = deadline == B_INFINITE_TIMEOUT ? nullptr : &until;
    if (::syscall(SYS_futex_waitv, waiters, count, 0, limit, CLOCK_MONOTONIC) >= 0)
        return B_OK;
    switch (errno) {
    case EAGAIN: // a word had changed
    case EINTR:
        return B_OK;
    case ETIMEDOUT:
        return B_TIMED_OUT;
    case ENOSYS:
        return B_UNSUPPORTED;
    default:
        return status_from_errno(errno);
    }
}

} // namespace kivel::platform::sys
