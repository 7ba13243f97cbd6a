// One program the launcher has started: its process, a descriptor that becomes readable when
// it ends, and how it ended, in words.
//
// Not thread-safe; the launch thread that started it alone uses it.
#ifndef KIVEL_DAEMON_LAUNCHED_PROGRAM_H
#define KIVEL_DAEMON_LAUNCHED_PROGRAM_H

#include <string>
#include <sys/types.h>

#include <Errors.h>
#include <SupportDefs.h>

#include "Sys.h"

namespace kivel::relay {

class LaunchedProgram {
public:
    LaunchedProgram() = default;
    LaunchedProgram(LaunchedProgram&&) = default;
    LaunchedProgram& operator=(LaunchedProgram&&) = default;

    // Starts the program at `path` clean of the daemon's signal handling, with no input, in a
    // process group of its own (so that a Ctrl-C meant for the daemon leaves the servers it
    // started running). B_OK, or why not in `reason`.
    static status_t Start(const std::string& path, LaunchedProgram* program, std::string* reason);

    pid_t Pid() const { return fPid; }
    // Readable once the program has ended.
    int EndFd() const { return fPidFd.Get(); }
    bool Ended() const;
    // Once it has ended: reaps it and tells how it ended ("status 3", "signal SIGTERM
    // (Terminated)").
    std::string Reap();
    void Terminate();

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
