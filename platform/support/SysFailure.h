// What the files of the syscall layer share, and nobody else needs: how a failure is kept for
// LastError, and EINTR retried. The layer's interface is Sys.h.
#ifndef KIVEL_PLATFORM_SUPPORT_SYS_FAILURE_H
#define KIVEL_PLATFORM_SUPPORT_SYS_FAILURE_H

#include <cerrno>
#include <string>
#include <string_view>

#include "Sys.h"

namespace kivel::platform::sys::detail {

// Records the failure errno describes and returns its status. `subject` is copied, so it may
// be a temporary.
status_t Failed(const char* call, std::string_view subject);
status_t Failed(const char* call, const char* path);
// "fd 7".
std::string FdSubject(int fd);
status_t FailedOnFd(const char* call, int fd);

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

} // namespace kivel::platform::sys::detail

#endif
