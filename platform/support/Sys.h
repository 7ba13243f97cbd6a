// Thin wrappers over the system calls the transport uses: EINTR retried, errno kept, every
// descriptor close-on-exec from birth, and a move-only owner so no descriptor leaks.
#ifndef KIVEL_PLATFORM_SUPPORT_SYS_H
#define KIVEL_PLATFORM_SUPPORT_SYS_H

#include <string>
#include <sys/types.h>

#include "SupportDefs.h"

namespace kivel::platform::sys {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fFd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fFd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return fFd; }
    bool Valid() const { return fFd >= 0; }
    int Release();
    void Reset(int fd = -1);

private:
    int fFd = -1;
};

// Each returns the status (B_OK or the platform code of errno) after retrying EINTR.
status_t ConnectUnix(const std::string& path, UniqueFd* out);
status_t ListenUnix(const std::string& path, UniqueFd* out);
status_t SetNonBlocking(int fd);
// The process id and user id of the peer of a connected Unix socket.
status_t PeerCredentials(int fd, pid_t* pid, uid_t* uid);
// A monotonic deadline `timeout` microseconds from now, saturating at "never".
bigtime_t DeadlineAfter(bigtime_t timeout);
// Milliseconds until `deadline` for poll(), -1 for never, 0 when passed.
int PollTimeoutUntil(bigtime_t deadline);

// --- Stream sockets without blocking, and connecting within a deadline.
// One send of what the socket takes now (never blocking, never raising SIGPIPE): B_OK with
// the bytes it took in `sent`, 0 when it is full; else the error.
status_t SendNow(int fd, const void* data, size_t size, size_t* sent);
// One receive of what the socket has now: B_OK with the bytes in `received`, 0 when it has
// none; B_BAD_PORT_ID at the end of the stream; else the error.
status_t ReceiveNow(int fd, void* data, size_t size, size_t* received);
// Waits until `fd` has one of `events` (or a hang-up or error): B_OK, B_TIMED_OUT once the
// deadline has passed, or the error.
status_t PollUntil(int fd, short events, bigtime_t deadline);
// ConnectUnix that waits for a listener whose backlog is full only until `deadline`:
// B_TIMED_OUT then, or B_WOULD_BLOCK when the deadline had passed before it could wait (one
// attempt is made). B_BAD_PORT_ID when nobody listens there. The descriptor is non-blocking.
status_t ConnectUnixBefore(const std::string& path, bigtime_t deadline, UniqueFd* out);

} // namespace kivel::platform::sys

#endif
