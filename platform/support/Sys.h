// Thin wrappers over the system calls the transport uses: EINTR retried, errno kept, every
// descriptor close-on-exec from birth, and a move-only owner so no descriptor leaks.
#ifndef KIVEL_PLATFORM_SUPPORT_SYS_H
#define KIVEL_PLATFORM_SUPPORT_SYS_H

#include <string>
#include <sys/stat.h>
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

// Files. OpenFile adds O_CLOEXEC to `flags`; whether a link is followed (O_NOFOLLOW) and
// whether the file must be new (O_EXCL) are the caller's to say.
status_t OpenFile(const std::string& path, int flags, mode_t mode, UniqueFd* out);
// Writes all of `data`, through short writes.
status_t WriteAll(int fd, const void* data, size_t size);
// Reads from the current offset to the end of the file, at most `limit` bytes.
status_t ReadAll(int fd, size_t limit, std::string* out);

// Bytes from the kernel's random pool.
status_t RandomBytes(void* buffer, size_t size);

// Processes. A pidfd of the process at the other end of a connected Unix socket, the very
// process that connected even if its pid is taken by another since; B_UNSUPPORTED on a
// kernel that cannot tell (before Linux 6.5).
status_t PeerPidFd(int fd, UniqueFd* out);
// Whether the process of `pidfd` still holds its pid (a zombie not yet reaped does).
bool ProcessHoldsPid(int pidfd);

} // namespace kivel::platform::sys

#endif
