#include "LaunchedProgram.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kivel::relay {

std::string ErrorText(int error)
{
    // Null for a number glibc does not know, so 9999 gives "error 9999".
    const char* text = ::strerrordesc_np(error);
    return text != nullptr ? text : "error " + std::to_string(error);
}

std::string SignalText(int signal)
{
    const char* name = ::sigabbrev_np(signal);
    const char* description = ::sigdescr_np(signal);
    // sigabbrev_np leaves out the prefix: for SIGTERM it gives "TERM".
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
    // Made before the fork: the child of a process with threads may do only what is
    // async-signal-safe until it runs the program.
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    std::vector<char*> environment = ProgramEnvironment();
    int errors[2]; // the child's errno, if it cannot run the program; nothing once it does
    if (::pipe2(errors, O_CLOEXEC) != 0) {
        *reason = "cannot start " + path + ": " + ErrorText(errno);
        return B_LAUNCH_FAILED;
    }
    platform::sys::UniqueFd errorsIn(errors[0]), errorsOut(errors[1]);
    // No handler of the daemon's may run in the child, between the fork and its own reset.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        struct sigaction byDefault{};
        byDefault.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal)
            ::sigaction(signal, &byDefault, nullptr);
        // Should the daemon end without stopping it (SIGKILL, a crash), the kernel does: the
        // launch thread that made it lives as long as it runs.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
            ::_exit(127);
        ::setpgid(0, 0);
        int input = ::open("/dev/null", O_RDONLY);
        if (input >= 0 && input != 0) {
            ::dup2(input, 0);
            ::close(input);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(path.c_str(), argv, environment.data());
        int error = errno;
        (void)!::write(errorsOut.Get(), &error, sizeof error);
        ::_exit(127);
    }
    int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) {
        *reason = "cannot start " + path + ": " + ErrorText(forkError);
        return B_LAUNCH_FAILED;
    }
    errorsOut.Reset();
    int error = 0;
    ssize_t got;
    do {
        got = ::read(errorsIn.Get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof error)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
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
    // Without WNOHANG this blocks if the program is still running.
    if (::waitid(P_PIDFD, static_cast<id_t>(fPidFd.Get()), &info, WEXITED) != 0)
        return "an unknown status";
    if (info.si_code == CLD_EXITED)
        return "status " + std::to_string(info.si_status);
    // WEXITED alone reports no stops or continues, so what remains is death by a signal, core dump
    // or not, and si_status holds its number.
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
