#include "LaunchedProgram.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kivel::relay {

std::string ErrorText(int error)
{
    const char* text = ::strerrordesc_np(error);
    return text != nullptr ? text : "error " + std::to_string(error);
}

std::string SignalText(int signal)
{
    const char* name = ::sigabbrev_np(signal);
    const char* description = ::sigdescr_np(signal);
    std::string text = name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
    if (description != nullptr)
        text += std::string(" (") + description + ")";
    return text;
}

namespace {

// The daemon's environment without what is meant for the daemon alone.
std::vector<char*> ProgramEnvironment()
{
    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "NOTIFY_SOCKET=", 14) != 0)
            environment.push_back(*entry);
    }
    environment.push_back(nullptr);
    return environment;
}

void Send(int pidfd, int signal)
{
    // Through the descriptor: it names this process even if another took its pid since.
    ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
}

} // namespace

status_t LaunchedProgram::Start(const std::string& path, LaunchedProgram* program, std::string* reason)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setflags(&attributes,
                               POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    std::vector<char*> environment = ProgramEnvironment();
    int error = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environment.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        *reason = "cannot start " + path + ": " + ErrorText(error);
        return B_LAUNCH_FAILED;
    }
    // glibc's pidfd_open lacks C linkage in C++ here, so the system call is made directly.
    platform::sys::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.Valid()) {
        int why = errno;
        // Without a handle on the child it cannot be watched; it is reaped blindly.
        ::waitpid(pid, nullptr, WNOHANG);
        *reason = "cannot watch " + path + " (pid " + std::to_string(pid) + "): " + ErrorText(why);
        return B_LAUNCH_FAILED;
    }
    program->fPid = pid;
    program->fPidFd = std::move(pidfd);
    return B_OK;
}

bool LaunchedProgram::Ended() const
{
    return WaitEnded(0);
}

bool LaunchedProgram::WaitEnded(bigtime_t deadline) const
{
    pollfd item{fPidFd.Get(), POLLIN, 0};
    int ready = 0;
    return platform::sys::Poll(&item, 1, deadline, &ready) == B_OK;
}

std::string LaunchedProgram::Reap()
{
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(fPidFd.Get()), &info, WEXITED) != 0)
        return "an unknown status";
    if (info.si_code == CLD_EXITED)
        return "status " + std::to_string(info.si_status);
    return "signal " + SignalText(info.si_status);
}

void LaunchedProgram::Terminate()
{
    Send(fPidFd.Get(), SIGTERM);
}

void LaunchedProgram::Kill()
{
    Send(fPidFd.Get(), SIGKILL);
}

} // namespace kivel::relay
