// Says in the daemon's log, once when it starts (and at most once a minute while it lasts), that
// the kit is turning connections away: out of file descriptors, or at its cap of connections.
// The kit only reports these to a hook (it is a library and never logs); without this line a
// daemon at its descriptor limit would look merely slow.
//
// One at a time: while one exists it holds the kit's refused-accept hook, which is a plain
// function and finds the log through a global that this object sets and clears.
#ifndef KIVEL_DAEMON_REFUSED_ACCEPTS_LOG_H
#define KIVEL_DAEMON_REFUSED_ACCEPTS_LOG_H

#include <memory>

#include <spdlog/logger.h>

namespace kivel::relay {

class RefusedAcceptsLog {
public:
    explicit RefusedAcceptsLog(std::shared_ptr<spdlog::logger> log);
    ~RefusedAcceptsLog();
    RefusedAcceptsLog(const RefusedAcceptsLog&) = delete;
    RefusedAcceptsLog& operator=(const RefusedAcceptsLog&) = delete;

private:
    std::shared_ptr<spdlog::logger> fLog;
};

} // namespace kivel::relay

#endif
