// Says in the daemon's log, once when it starts and at most once a minute of each kind while it
// lasts, what the kit turns away: connections, when it is out of file descriptors or at its cap
// of connections; answers to a client that does not read them; peers that kept waking the daemon
// with nothing to read, dropped. The kit only counts these and reports them to a hook (it is a
// library and never logs); without these lines a daemon at its descriptor limit would look
// merely slow, and a client that stopped reading like a daemon that lost its answers.
//
// One at a time: while one exists it holds the kit's hook, which is a plain function and finds
// the log through a global that this object sets and clears.
#ifndef KIVEL_DAEMON_TURNED_AWAY_LOG_H
#define KIVEL_DAEMON_TURNED_AWAY_LOG_H

#include <memory>

#include <spdlog/logger.h>

namespace kivel::relay {

class TurnedAwayLog {
public:
    explicit TurnedAwayLog(std::shared_ptr<spdlog::logger> log);
    ~TurnedAwayLog();
    TurnedAwayLog(const TurnedAwayLog&) = delete;
    TurnedAwayLog& operator=(const TurnedAwayLog&) = delete;

private:
    std::shared_ptr<spdlog::logger> fLog;
};

} // namespace kivel::relay

#endif
