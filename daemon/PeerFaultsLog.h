// Says in the daemon's log (at most once a minute for each kind while it lasts) that the kit
// turned a peer away for what it does: that answers are not delivered to a client that does not
// read them, and that a peer which kept waking the daemon for nothing was dropped, each with the
// count so far. The kit only counts these and reports them to a hook (it is a library and never
// logs); without these lines a client that stopped reading would look like a daemon that lost
// its answers.
//
// One at a time: while one exists it holds the kit's peer-fault hook, which is a plain function
// and finds the log through a global that this object sets and clears.
#ifndef KIVEL_DAEMON_PEER_FAULTS_LOG_H
#define KIVEL_DAEMON_PEER_FAULTS_LOG_H

#include <memory>

#include <spdlog/logger.h>

namespace kivel::relay {

class PeerFaultsLog {
public:
    explicit PeerFaultsLog(std::shared_ptr<spdlog::logger> log);
    ~PeerFaultsLog();
    PeerFaultsLog(const PeerFaultsLog&) = delete;
    PeerFaultsLog& operator=(const PeerFaultsLog&) = delete;

private:
    std::shared_ptr<spdlog::logger> fLog;
};

} // namespace kivel::relay

#endif
