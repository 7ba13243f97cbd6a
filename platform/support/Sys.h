// Thin wrappers over the system calls the kits use: EINTR retried, the failing call kept for
// the error text, every descriptor close-on-exec from birth, and a move-only owner so no
// descriptor leaks.
//
// One header for the whole layer; the calls are defined by subject: Sys.cpp (descriptors,
// deadlines, the failure record, waits, randomness, processes, threads), SysFiles.cpp (files
// and attributes), SysSockets.cpp (sockets and descriptor passing), SysMemory.cpp (memory
// files and futexes).
#ifndef KIVEL_PLATFORM_SUPPORT_SYS_H
#define KIVEL_PLATFORM_SUPPORT_SYS_H

#include <cstddef>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/types.h>

#include "Errors.h"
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

// --- The system calls of the kits, each wrapped once.
//
// Every wrapper retries EINTR, opens descriptors close-on-exec and returns B_OK or the status
// of errno as status_from_errno maps it (the one mapping; a wrapper refines it only where it
// says so). A failure is also kept for the calling thread, like errno: which call failed, on
// what, and errno, so that whoever reports it can say more than "Permission denied":
//
//     if (status_t status = sys::Open(path, O_RDONLY, &fd); status != B_OK)
//         log("cannot read the roster: {}", sys::ErrorText()); // "open(/x/y): Permission denied"
//
// The record lasts until the next failure of a wrapper on the same thread; successes leave it
// alone. Outputs are untouched on failure, except the byte counts (`done`), which always tell
// how much went through, so that a caller of a write that failed halfway knows how much did.
// A would-block (B_WOULD_BLOCK) and a timed-out poll (B_TIMED_OUT) are answers, not failures,
// and are not recorded. (ConnectUnix, ListenUnix, SetNonBlocking and PeerCredentials above
// return their status only, and record nothing yet.)

struct SysError {
    const char* call = "";  // the system call's name
    std::string subject;    // what it was called on: a path, "fd 7"; empty when nothing fits
    int error = 0;          // errno
    status_t status = B_OK; // status_from_errno(error)

    // "open(/x/y): Permission denied": the call, its subject and errno's own text.
    std::string Text() const;
};

// The last failure recorded on this thread; a record with no call when there was none.
const SysError& LastError();
// LastError().Text().
std::string ErrorText();

// open(2) and openat(2); O_CLOEXEC is always added.
status_t Open(const char* path, int flags, UniqueFd* out, mode_t mode = 0);
status_t OpenAt(int directory, const char* name, int flags, UniqueFd* out, mode_t mode = 0);
// Closes `fd` (and empties it) whatever happens, and reports what close(2) said: after a
// write, its error is the only news that the data did not reach the disk. Never retried:
// on Linux the descriptor is gone even when close(2) fails with EINTR.
status_t Close(UniqueFd* fd);

// One read(2) / pread(2): `done` bytes, 0 at the end of the file.
status_t Read(int fd, void* buffer, size_t size, size_t* done);
status_t ReadAt(int fd, void* buffer, size_t size, off_t offset, size_t* done);
// Reads until `size` bytes are in or the file ends: B_OK with `done` < `size` only at its end.
status_t ReadFully(int fd, void* buffer, size_t size, size_t* done);
status_t ReadFullyAt(int fd, void* buffer, size_t size, off_t offset, size_t* done);
// One write(2) / pwrite(2).
status_t Write(int fd, const void* data, size_t size, size_t* done);
status_t WriteAt(int fd, const void* data, size_t size, off_t offset, size_t* done);
// Writes all `size` bytes, however many calls it takes, or fails; `done` (optional) says how
// many went through either way. For blocking descriptors: a non-blocking one that fills up
// fails with B_WOULD_BLOCK partway. One that takes no byte at all is B_IO_ERROR.
status_t WriteFully(int fd, const void* data, size_t size, size_t* done = nullptr);
status_t WriteFullyAt(int fd, const void* data, size_t size, off_t offset,
                      size_t* done = nullptr);
// One send(2) / recv(2). Sending never raises SIGPIPE: a peer that hung up is B_BUSTED_PIPE.
status_t Send(int fd, const void* data, size_t size, int flags, size_t* done);
status_t Receive(int fd, void* buffer, size_t size, int flags, size_t* done);

// fcntl(F_SETFL): replaces the descriptor's status flags (O_NONBLOCK, O_APPEND).
status_t SetStatusFlags(int fd, int flags);
// lseek(2): the new offset into `position`.
status_t Seek(int fd, off_t offset, int whence, off_t* position);
status_t Fstat(int fd, struct stat* st);
// fstatat(2): `name` in the directory `directory`; `flags` as AT_SYMLINK_NOFOLLOW.
status_t FstatAt(int directory, const char* name, struct stat* st, int flags);
status_t Stat(const char* path, struct stat* st);
status_t Lstat(const char* path, struct stat* st);
status_t Ftruncate(int fd, off_t size);
status_t Mkdir(const char* path, mode_t mode);
// Makes `path` (absolute) and each directory on the way that is missing, each with `mode`;
// those already there are passed, whatever their mode.
status_t MakeDirectories(const std::string& path, mode_t mode);
status_t Rename(const char* from, const char* to);
status_t Unlink(const char* path);
// realpath(3): the absolute path with every link and "." or ".." resolved; all must exist.
status_t RealPath(const char* path, std::string* out);

// The extended-attribute calls, on `path` when it is not null (a link itself, never its
// target: the l- calls), else on the open `fd`. A size of 0 asks only for the size. A missing
// attribute is B_ENTRY_NOT_FOUND, a buffer too small for the value B_BAD_VALUE (ERANGE).
status_t GetXattr(int fd, const char* path, const char* name, void* value, size_t size,
                  size_t* done);
status_t SetXattr(int fd, const char* path, const char* name, const void* value, size_t size);
status_t RemoveXattr(int fd, const char* path, const char* name);
// The names, each with its terminating zero, one after the other.
status_t ListXattr(int fd, const char* path, char* list, size_t size, size_t* done);

// accept4(2) with SOCK_CLOEXEC added to `flags` (SOCK_NONBLOCK is the caller's choice).
// B_WOULD_BLOCK when no connection waits; a connection that was aborted before it was taken
// (ECONNABORTED) counts as none waiting, since the next one may well be there.
status_t Accept(int listening, int flags, UniqueFd* out);
// poll(2) until `deadline` (system_time() based; B_INFINITE_TIMEOUT waits for ever), with the
// time left recomputed after a signal. B_OK with `ready` descriptors, B_TIMED_OUT when the
// deadline came first.
status_t Poll(pollfd* fds, nfds_t count, bigtime_t deadline, int* ready);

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
// --- Stream sockets without blocking, and connecting within a deadline.
// One send of what the socket takes now (never blocking, never raising SIGPIPE): B_OK with
// the bytes it took in `sent`, 0 when it is full; else the error.
status_t SendNow(int fd, const void* data, size_t size, size_t* sent);
// The same for `count` runs of bytes, in one sendmsg.
status_t SendVectorsNow(int fd, iovec* vectors, int count, size_t* sent);
// One receive of what the socket has now: B_OK with the bytes in `received`, 0 when it has
// none; B_BAD_PORT_ID at the end of the stream; else the error.
status_t ReceiveNow(int fd, void* data, size_t size, size_t* received);
// Waits until `fd` has one of `events` (or a hang-up or error): B_OK, B_TIMED_OUT once the
// deadline has passed, or the error.
status_t PollUntil(int fd, short events, bigtime_t deadline);
// One byte sent with a descriptor passed along (SCM_RIGHTS), without blocking: B_OK with
// `sent` 1, or 0 when the socket is full; else the error.
status_t SendWithDescriptor(int socket, char byte, int fd, size_t* sent);
// One receive of at most `size` bytes that takes a descriptor passed along with them, if one
// is: `fd` is left invalid when none came. As ReceiveNow otherwise.
status_t ReceiveWithDescriptor(int socket, void* data, size_t size, size_t* received, UniqueFd* fd);
// ConnectUnix that waits for a listener whose backlog is full only until `deadline`:
// B_TIMED_OUT then, or B_WOULD_BLOCK when the deadline had passed before it could wait (one
// attempt is made). B_BAD_PORT_ID when nobody listens there. The descriptor is non-blocking.
status_t ConnectUnixBefore(const std::string& path, bigtime_t deadline, UniqueFd* out);

// --- Memory shared between processes.
// An anonymous file of `size` zero bytes (memfd) whose size can change no more (sealed), so
// that a process it is passed to may map it without fearing that it shrinks under it.
status_t CreateSealedMemory(const char* name, size_t size, UniqueFd* out);
// Whether `fd` is such a file, of `size` bytes exactly.
bool IsSealedMemory(int fd, size_t size);
// mmap(2) of all `size` bytes of `fd`, shared and writable; munmap(2).
status_t MapShared(int fd, size_t size, void** address);
void Unmap(void* address, size_t size);
// A futex in memory shared between processes: waits while `*word` is `expected`, at most
// `timeout` microseconds (B_OK when woken or the word had changed, B_TIMED_OUT); wakes one
// waiter.
status_t FutexWaitShared(uint32* word, uint32 expected, bigtime_t timeout);
void FutexWakeShared(uint32* word);
// The same for a word only this process sees (cheaper for the kernel to find).
status_t FutexWaitPrivate(uint32* word, uint32 expected, bigtime_t timeout);
void FutexWakePrivate(uint32* word);
// One word of a wait on several futexes at once.
struct FutexWatch {
    uint32* word;
    uint32 expected;
    bool shared; // in memory shared with other processes
};
// The most words one FutexWaitAny takes.
constexpr int kMaxFutexWatches = 128;
// Waits until any of the words is not what it is expected to be or is woken, or `deadline`
// (system_time() based; B_INFINITE_TIMEOUT waits for ever) passes: B_OK (also on a signal:
// look again), B_TIMED_OUT, B_UNSUPPORTED where the kernel cannot (before Linux 5.16), or
// another error for words it could not wait on.
status_t FutexWaitAny(const FutexWatch* watches, int count, bigtime_t deadline);

// --- Threads.
// Names the calling thread as top -H, ps -L, gdb and perf show it: the first 15 bytes of
// `name`, which is all the kernel keeps. Inline, so that no program's naming becomes part of
// the library's interface.
inline void NameThisThread(const std::string& name)
{
    (void)::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

// A descriptor that becomes readable, and stays so, once Stop is called: watched (poll, epoll)
// beside a thread's own descriptors, it wakes that thread to stop, and every later wait of it
// ends at once, so that a stop can never fall between a thread's last look and its sleep. (An
// eventfd written to and never read.) Init and WatchFrom before the thread waits; Stop from
// any thread, any number of times. It owns its descriptor.
class StopEvent {
public:
    // Makes the descriptor: B_OK or the error (recorded); until then Stop does nothing.
    status_t Init();
    bool Valid() const { return fFd.Valid(); }
    int Fd() const { return fFd.Get(); }
    // Adds it to the epoll set `epoll`, for input, its event carrying `data`.
    status_t WatchFrom(int epoll, uint64 data) const;
    void Stop();

private:
    UniqueFd fFd;
};

} // namespace kivel::platform::sys

#endif
