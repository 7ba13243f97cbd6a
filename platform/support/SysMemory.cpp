// The syscall layer: memory files shared between processes, and futexes.
#include "Sys.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Errors.h"
#include "OS.h"
#include "SysFailure.h"

namespace kivel::platform::sys {

using namespace detail;

// The order matters: the size is set first, since the seals forbid changing it afterwards.
// F_SEAL_SEAL then closes the set, so that no holder can add a seal against writing. On an early
// return the local owner closes the file.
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
    // Files that do not support sealing fail the query. Without the shrink seal another holder
    // could truncate the file, and touching a mapped page past its new end raises SIGBUS.
    if (seals < 0 || (seals & F_SEAL_SHRINK) == 0)
        return false;
    struct stat st;
    return Fstat(fd, &st) == B_OK && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == size;
}

status_t MapShared(int fd, size_t size, void** address)
{
    // The mapping stays valid after `fd` is closed; it lasts until Unmap is given the same address
    // and size. A size of 0 is refused by mmap.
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
    // The time is relative, split into seconds and nanoseconds: 1500000 microseconds become 1 s
    // and 500000000 ns.
    timespec wait{static_cast<time_t>(timeout / 1000000), static_cast<long>(timeout % 1000000) * 1000};
    if (::syscall(SYS_futex, word, FUTEX_WAIT, expected, &wait, nullptr, 0) == 0)
        return B_OK;
    return errno == ETIMEDOUT ? B_TIMED_OUT : B_OK; // EAGAIN: it had changed; EINTR: look again
}

void FutexWakeShared(uint32* word)
{
    ::syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// B_OK does not promise that the word changed, as a signal ends the wait too, so callers check the
// word again and wait in a loop. The waker must use FutexWakePrivate: private and shared waits are
// not matched with each other.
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
        // Cleared first because the kernel rejects an entry whose reserved field is not zero.
        waiters[i] = futex_waitv{};
        waiters[i].val = watches[i].expected;
        waiters[i].uaddr = reinterpret_cast<uintptr_t>(watches[i].word);
        waiters[i].flags = FUTEX_32 | (watches[i].shared ? 0 : FUTEX_PRIVATE_FLAG);
    }
    // Unlike the single waits, this call takes an absolute time on CLOCK_MONOTONIC, so the
    // deadline goes in as it is and a repeated wait needs no recomputing.
    timespec until{static_cast<time_t>(deadline / 1000000), static_cast<long>(deadline % 1000000) * 1000};
    timespec* limit = deadline == B_INFINITE_TIMEOUT ? nullptr : &until;
    // Success returns the index of a woken word, which is dropped: callers look at all their words
    // again.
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
