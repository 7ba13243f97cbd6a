// One program the launcher has started: its process, a descriptor that becomes readable when
// it ends, and how it ended, in words.
//
// Not thread-safe; the launch thread that started it alone uses it.
#ifndef KIVEL_DAEMON_LAUNCHED_PROGRAM_H
#define KIVEL_DAEMON_LAUNCHED_PROGRAM_H

#include <string>
#include <sys/types.h>

#include <Errors.h>
#include <OS.h>
#include <SupportDefs.h>

#include "Sys.h"

namespace kivel::relay {

class LaunchedProgram {
public:
    LaunchedProgram() = default;
    LaunchedProgram(LaunchedProgram&&) = default;
    LaunchedProgram& operator=(LaunchedProgram&&) = default;

    // Starts the program at `path` clean of the daemon's signal handling, with no input, in a
    // process group of its own (a Ctrl-C meant for the daemon reaches it only as the daemon
    // stops it), and without the daemon's service manager socket (NOTIFY_SOCKET), which is
    // for the daemon alone to speak on. It is killed should the thread that started it end
    // first (PR_SET_PDEATHSIG), which the launcher's threads never do while their program runs:
    // a daemon killed outright leaves none of its servers behind. B_OK, or why not in `reason`.
    static status_t Start(const std::string& path, LaunchedProgram* program, std::string* reason);

    pid_t Pid() const { return fPid; }
    // Readable once the program has ended.
    int EndFd() const { return fPidFd.Get(); }
    bool Ended() const;
    // Waits until it has ended (true), or until `deadline` (false).
    bool WaitEnded(bigtime_t deadline) const;
    // Once it has ended: reaps it and tells how it ended ("status 3", "signal SIGTERM
    // (Terminated)").
    std::string Reap();
    void Terminate(); // SIGTERM
    void Kill();      // SIGKILL

private:
    pid_t fPid = -1;
    platform::sys::UniqueFd fPidFd; // pidfd_open's
};

// The text of an errno value and of a signal, safe on any thread (strerror and strsignal
// are not).
std::string ErrorText(int error);
std::string SignalText(int signal);

} // namespace kivel::relay

#endif
