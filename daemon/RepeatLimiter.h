// Holds back log lines that repeat. A failure that every request meets (a server that is not
// there, asked for in a loop) would otherwise be the whole log: of the lines with one key,
// the first in each kRepeatWindow is written and the rest only counted, the count going out
// with the next one written, or at the end.
//
// Thread-safe; the lock is held for the bookkeeping alone, never while anything is written.
#ifndef KIVEL_DAEMON_REPEAT_LIMITER_H
#define KIVEL_DAEMON_REPEAT_LIMITER_H

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <OS.h>

namespace kivel::relay {

class RepeatLimiter {
public:
    static constexpr bigtime_t kRepeatWindow = 1000000;
    // Keys kept track of at most; a line with a further key goes out uncounted.
    static constexpr size_t kMaxKeys = 1024;

    // Whether the line with `key` is written, at `now`; when it is, `heldBack` gets how many
    // lines with that key were held back since the last one written.
    bool Admit(const std::string& key, bigtime_t now, uint64* heldBack);

    // The keys with lines held back since their last written one, with how many; forgets all.
    std::vector<std::pair<std::string, uint64>> TakeHeldBack();

private:
    struct Entry {
        bigtime_t windowStart = 0;
        uint64 heldBack = 0;
    };

    std::mutex fMutex;
    std::unordered_map<std::string, Entry> fEntries;
};

} // namespace kivel::relay

#endif
