// Where the daemon's log lines are written: standard error, whatever it is, without ever
// waiting on it unboundedly. A pipe or terminal gets a descriptor of its own that never
// blocks (the inherited one is shared with whoever started the daemon and is left as it is);
// a socket is written without waiting; a file never holds anyone up. A full pipe is waited on
// until the log stops, and a pipe whose reader is gone fails the write (SIGPIPE is ignored).
//
// One thread writes; Stop may be called from any.
#ifndef KIVEL_DAEMON_LOG_OUTPUT_H
#define KIVEL_DAEMON_LOG_OUTPUT_H

#include <atomic>
#include <cstddef>

#include "Sys.h"

namespace kivel::relay {

class LogOutput {
public:
    explicit LogOutput(int fd);
    LogOutput(const LogOutput&) = delete;
    LogOutput& operator=(const LogOutput&) = delete;

    // Writes all of `text`, waiting while the descriptor takes nothing, until Stop. False
    // when it could not be written whole: the reader is gone, or the log stops with it full.
    bool Write(const char* text, size_t size);

    // From now on nothing waits: what cannot be written at once is lost.
    void Stop();

private:
    bool WaitWritable();

    int fFd;
    platform::sys::UniqueFd fOwn;  // the reopened descriptor, when there is one
    bool fSocket = false;
    platform::sys::StopEvent fStop; // readable once stopped
    std::atomic<bool> fStopping{false};
};

// Whether `fd` is the stream to the journal that a service manager gave the daemon: the
// device and inode that JOURNAL_STREAM names ("DEV:INODE") are those of `fd`. A descriptor
// that was redirected since (`kiveld 2>log` from a service's shell) is not.
bool WritesToJournal(int fd);

} // namespace kivel::relay

#endif
