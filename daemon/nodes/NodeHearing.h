// What this daemon hears of the daemons that serve its requests on other nodes, over all its
// links: the heartbeat period each node's daemon announced, and which nodes are silent.
//
// A node is silent from the moment a request of ours that its daemon has is named in no
// heartbeat for longer than LateAfter that daemon's period (OpenRequests.h), about one period,
// until a word comes from it again: a heartbeat that names a request, or an answer. A daemon
// stopped (SIGSTOP), or cut off from NATS, is noticed so well before its requests are given
// up, and a request that may go to another node can go there instead of waiting for it. A
// node nothing was found late of since is let go after kSilentPeriods more of its periods, so
// that the next request tries it again (and a daemon still silent is found so within about a
// period once more).
//
// The periods are shared so that a link that has not heard a node's daemon yet goes by what
// another link heard; each link keeps those it uses in a table of its own (NodeLink), and asks
// here only for a node it has not heard of.
//
// Thread-safe: every link's ticker and reader tell it what they see, any thread asks. Asking
// whether a node is silent, and a word from a node none takes for silent, cost an atomic read.
#ifndef KIVEL_DAEMON_NODES_NODE_HEARING_H
#define KIVEL_DAEMON_NODES_NODE_HEARING_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <OS.h>
#include <spdlog/logger.h>

namespace kivel::relay::nodes {

class NodeHearing {
public:
    explicit NodeHearing(std::shared_ptr<spdlog::logger> log) : fLog(std::move(log)) {}

    // The heartbeat period the daemon of `canonicalNode` announced last; 0 when none did.
    bigtime_t PeriodOf(const std::string& canonicalNode) const;
    // The shortest period announced so far; 0 before any.
    bigtime_t ShortestPeriod() const { return fShortest.load(std::memory_order_relaxed); }
    // A heartbeat from the daemon of `canonicalNode` named requests of ours, announcing `period`.
    void Announced(const std::string& canonicalNode, bigtime_t period);

    // Since when (system_time) the daemon of `canonicalNode` has said nothing of the requests
    // it has of ours; 0 when it is not taken for silent.
    bigtime_t SilentSince(const std::string& canonicalNode) const;
    // Whether any node is.
    bool AnySilent() const { return fAnySilent.load(std::memory_order_acquire); }

    // A link found a request of `canonicalNode`'s late at `now`: its daemon's last word of it
    // at `since`, its period `period`.
    void Late(const std::string& canonicalNode, bigtime_t since, bigtime_t period, bigtime_t now);
    // A word from the daemon of `canonicalNode`.
    void Heard(const std::string& canonicalNode);
    // Lets go of the silent nodes no link found late for kSilentPeriods of their periods.
    void Expire(bigtime_t now);

private:
    struct Silence {
        bigtime_t since = 0;
        bigtime_t period = 0;
        bigtime_t lastLate = 0;
    };

    std::shared_ptr<spdlog::logger> fLog;
    mutable std::mutex fMutex;
    std::unordered_map<std::string, bigtime_t> fPeriods;
    std::unordered_map<std::string, Silence> fSilent;
    std::atomic<bigtime_t> fShortest{0};
    std::atomic<bool> fAnySilent{false}; // fSilent is not empty
};

} // namespace kivel::relay::nodes

#endif
