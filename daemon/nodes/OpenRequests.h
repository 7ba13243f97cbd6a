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

class OpenRequests {
public:
    struct Entry {
        uint64 handle = 0;
        WireToken token;
        std::shared_ptr<AnswerSink> sink;
        std::string node;    // as the sender named it
        std::string subject; // where it went
        bigtime_t lastHeard = 0;
        bigtime_t silence = 0; // taken for gone after this long without a word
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
    // The serving daemon says it still works on `tokens`, and how long a silence means it is
    // gone; tokens not open (answered meanwhile) are let be.
    void Heard(const std::vector<WireToken>& tokens, bigtime_t silence, bigtime_t now);
    Taken TakeSilent(bigtime_t now);
    Taken TakeAll();
    Taken TakeForSubject(const std::string& subject);

private:
    std::mutex fMutex;
    std::unordered_map<WireToken, Entry, WireTokenHash> fEntries;
    std::unordered_map<uint64, WireToken> fTokens; // by handle
};

} // namespace kivel::relay::nodes

#endif
