// What a relay daemon counted (kStatsReply), read into rows, and the questions that get it:
// for `kivel stats` and for the completion of `kivel call SIGNATURE `, which offers the codes
// the daemon has seen a signature answer.
#ifndef KIVEL_TOOLS_STATS_QUERY_H
#define KIVEL_TOOLS_STATS_QUERY_H

#include <string>
#include <utility>
#include <vector>

#include <Message.h>
#include <OS.h>
#include <SupportDefs.h>

namespace kivel::tool {

struct StatsBucket {
    int64 low = 0;  // µs, included
    int64 high = 0; // µs, not included
    int64 count = 0;
};

struct StatsRow {
    std::string node;
    std::string signature;
    uint32 code = 0;
    bool overflow = false;
    int64 requests = 0;
    int64 answers = 0;
    int64 notUnderstood = 0; // answers that said the server did not understand
    int64 inFlight = 0;
    int64 bytesIn = 0;
    int64 bytesOut = 0;
    std::vector<std::pair<int32, int64>> errors; // status, error replies
    int64 finished = 0;                          // round trips measured
    int64 min = 0, p50 = 0, p90 = 0, p99 = 0, max = 0, sum = 0; // µs
    std::vector<StatsBucket> buckets;

    int64 Errors() const;
};

struct StatsReport {
    std::string daemon; // the node whose daemon counted
    int64 started = 0;  // its start, µs since the epoch
    bool enabled = false;
    std::vector<StatsRow> rows;
};

// False when `reply` is no kStatsReply.
bool ReadStatsReply(const BMessage& reply, StatsReport* report);

// Asks this node's relay daemon for what `node` counted (this node when empty), the
// signatures matching `glob` (all when empty). False with `problem`, and with `unavailable`
// telling whether the daemon could not be asked at all (rather than refusing).
bool AskStats(const std::string& node, const std::string& glob, bigtime_t timeout, StatsReport* report,
              std::string* problem, bool* unavailable = nullptr);

// The nodes whose daemons answer within `window`, this one first.
bool AskNodeNames(bigtime_t window, std::vector<std::string>* nodes, std::string* problem);

// `glob` matching exactly `text`: its pattern characters escaped.
std::string LiteralGlob(const std::string& text);

// A round trip's time as people read it: 850us, 1.25ms, 3.2s.
std::string DurationText(int64 micros);

// Whether `text` names `code`: 'FACT', FACT or a number.
bool NamesCode(const std::string& text, uint32 code);

} // namespace kivel::tool

#endif
