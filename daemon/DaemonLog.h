// The daemon's log. A line logged from an event loop is put in a bounded queue and written to
// standard error by a thread of its own, so that no loop ever waits for the log: when the
// queue is full the oldest line is dropped, and the log says how many were once it can write
// again, and at the end.
//
// Each line carries the time and "kiveld: ", except when it goes to the journal (the
// descriptor is the stream JOURNAL_STREAM names): then it starts with its syslog priority,
// "<6>started ...", and the journal adds the time and the name itself.
#ifndef KIVEL_DAEMON_DAEMON_LOG_H
#define KIVEL_DAEMON_DAEMON_LOG_H

#include <memory>

#include <spdlog/logger.h>

namespace spdlog::details {
class thread_pool;
}

namespace kivel::relay {

class DaemonLog {
public:
    // Logs to `fd`, which stays open as long as this.
    explicit DaemonLog(int fd);
    ~DaemonLog(); // Stop()
    DaemonLog(const DaemonLog&) = delete;
    DaemonLog& operator=(const DaemonLog&) = delete;

    const std::shared_ptr<spdlog::logger>& Logger() const { return fLogger; }

    // Once nothing logs any longer: writes what it can at once of the lines still queued,
    // drops the rest, and tells how many lines were dropped, if any were. Nothing may be
    // logged afterwards.
    void Stop();

private:
    class Sink;

    std::shared_ptr<Sink> fSink;
    std::shared_ptr<spdlog::details::thread_pool> fPool;
    std::shared_ptr<spdlog::logger> fLogger;
};

} // namespace kivel::relay

#endif
