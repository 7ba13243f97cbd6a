// The requests this daemon has sent to other nodes and not heard the end of: what each waits
// for, and when its node's daemon last said it is still working on it.
//
// A request ends in exactly one way: its answer comes (Take), its node's daemon falls silent
// (TakeSilent), the connection to NATS goes (TakeAll), or its sender gives up on it (Take by
// the canceller). Whoever takes an entry answers its sink; an entry is taken once.
//
// Each is known by two names: the link's handle for it (what its sender holds) and its token
// on the wire (what the serving daemon sees, random, so that no other node can guess it).
//
// Each entry goes by the heartbeat period of the daemon that has it, as that daemon announced
// it (or as its node's daemon last did, until it says): a heartbeat names the request every
// period, so one not named for longer than kLatePeriods of them says that its daemon has
// stopped reading (Late), and one not named for kSilentPeriods of them is given up.
//
// Thread-safe: the NATS client's threads, the link's ticker and the forwarding loops use it.
#ifndef KIVEL_DAEMON_NODES_OPEN_REQUESTS_H
#define KIVEL_DAEMON_NODES_OPEN_REQUESTS_H

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <OS.h>

#include "NodeAnswer.h"
#include "NodeWire.h"

namespace kivel::relay::nodes {

// A request not named by a heartbeat for this many of its daemon's periods is given up;
constexpr int kSilentPeriods = 3;
// one not named for this long (in periods, as a fraction) tells that its daemon is late: a
// heartbeat comes once a period, give or take the quarter period its ticker may be late.
constexpr bigtime_t LateAfter(bigtime_t period)
{
    return period * 3 / 2;
}

class OpenRequests {
public:
    struct Entry {
        uint64 handle = 0;
        WireToken token;
        std::shared_ptr<AnswerSink> sink;
        std::string node;      // as the sender named it
        std::string canonical; // the same in its canonical form
        std::string subject;   // where it went
        bigtime_t lastHeard = 0;
        bigtime_t period = 0; // the heartbeat period of the daemon that has it
        // Where it goes again when nobody serves `subject` or NATS refuses it there (empty:
        // nowhere), and what it carries to go there.
        std::string fallback;
        std::shared_ptr<const std::string> payload;
    };
    // By handle.
    using Taken = std::vector<std::pair<uint64, Entry>>;

    void Add(Entry entry);
    std::optional<Entry> Take(const WireToken& token);
    std::optional<Entry> TakeHandle(uint64 handle);
    // The serving daemon says it still works on `tokens`, and that it beats every `period`
    // (0: as before); tokens not open (answered meanwhile) are let be. The nodes of the tokens
    // found, canonical, each once.
    std::vector<std::string> Heard(const std::vector<WireToken>& tokens, bigtime_t period, bigtime_t now);
    // Those not named for kSilentPeriods of their periods.
    Taken TakeSilent(bigtime_t now);
    // The nodes with requests not named for LateAfter their periods: for each, the last word
    // of the oldest such request and that request's period.
    struct Lateness {
        bigtime_t since = 0;
        bigtime_t period = 0;
    };
    std::unordered_map<std::string, Lateness> Late(bigtime_t now);
    Taken TakeAll();
    Taken TakeForSubject(const std::string& subject);

private:
    std::mutex fMutex;
    std::unordered_map<WireToken, Entry, WireTokenHash> fEntries;
    std::unordered_map<uint64, WireToken> fTokens; // by handle
};

} // namespace kivel::relay::nodes

#endif
