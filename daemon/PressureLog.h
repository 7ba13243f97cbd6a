// Says in the daemon's log, once when it starts (and at most once a minute while it lasts), that
// the kit is turning connections away: out of file descriptors, or at its cap of connections. The kit only counts these (it
// is a library and never logs); without this line a daemon at its descriptor limit would look
// merely slow.
//
// One at a time: while one exists it holds the kit's pressure hook, which is a plain function
// and finds the log through a global that this object sets and clears.
#ifndef KIVEL_DAEMON_PRESSURE_LOG_H
#define KIVEL_DAEMON_PRESSURE_LOG_H

#include <memory>

#include <spdlog/logger.h>

namespace kivel::relay {

class PressureLog {
public:
    explicit PressureLog(std::shared_ptr<spdlog::logger> log);
    ~PressureLog();
    PressureLog(const PressureLog&) = delete;
    PressureLog& operator=(const PressureLog&) = delete;

private:
    std::shared_ptr<spdlog::logger> fLog;
};

} // namespace kivel::relay

#endif
