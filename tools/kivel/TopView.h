// What `kivel top` shows, without a terminal: the rates of two readings of a daemon's
// statistics, the rows sorted by them, and a frame of styled lines that fits a screen of a
// given size. The command only reads, draws what this makes, and keeps the terminal.
#ifndef KIVEL_TOOLS_TOP_VIEW_H
#define KIVEL_TOOLS_TOP_VIEW_H

#include <string>
#include <string_view>
#include <vector>

#include <SupportDefs.h>

#include "StatsQuery.h"

namespace kivel::tool {

// One answer of one daemon, and when it came.
struct TopReading {
    std::string daemon;
    int64 at = 0;      // µs since the epoch
    int64 started = 0; // the daemon's start, µs since the epoch
    std::vector<StatsRow> rows;
};

// A key as the screen shows it.
struct TopRow {
    std::string daemon;
    std::string node;
    std::string signature;
    uint32 code = 0;
    bool overflow = false;
    double rate = 0;         // requests a second between the two readings
    int64 requests = 0;      // since the daemon started
    int64 newRequests = 0;   // between the two readings
    int64 newErrors = 0;     // error replies between the two readings
    int64 inFlight = 0;
    int64 p50 = 0, p99 = 0;  // µs, since the daemon started (0: no round trip yet)

    // The share of the new requests that got an error reply; negative when none came.
    double ErrorShare() const;
};

// The rows of `now`, each with what changed since `before`. Without `before`, or when it comes
// from an earlier start of the daemon, everything is counted from zero at the start: the first
// screen shows the rates since then. A key that `before` lacks appeared in between.
std::vector<TopRow> TopRates(const TopReading* before, const TopReading& now);

// The busiest first; ties by the requests since the start, then by name, so that rows
// standing still do not swap places between screens.
void SortByRate(std::vector<TopRow>* rows);

enum class TopStyle { kPlain, kHeader, kWarning, kFailure, kDim };

// When a value stands out: any error reply is a warning, kFailingShare of them a failure; a
// p99 from kSlowP99 a warning, from kVerySlowP99 a failure.
constexpr double kFailingShare = 0.05;
constexpr int64 kSlowP99 = 10000;      // µs
constexpr int64 kVerySlowP99 = 100000; // µs
TopStyle ErrorShareStyle(double share);
TopStyle P99Style(int64 micros);

struct TopSpan {
    std::string text;
    TopStyle style = TopStyle::kPlain;
};
using TopLine = std::vector<TopSpan>;

struct TopLayout {
    size_t width = 80;
    size_t height = 24;
    bool daemonColumn = false; // rows from several daemons
    std::string title;         // the first line
};

// The title, the columns' header and as many rows as fit below: no line wider than
// `width` columns, no more lines than `height`. Rows that do not fit are cut, the last line
// saying how many; a signature too long for the width is shortened first.
std::vector<TopLine> TopFrame(const std::vector<TopRow>& rows, const TopLayout& layout);

// The text of a line without its styles.
std::string LineText(const TopLine& line);
// The longest start of `text` that takes at most `width` columns, cut between characters.
std::string CutToWidth(std::string_view text, size_t width);

// A frame as a terminal draws it over the last one, from the top left, each line cleared to
// its end and what is below the last one cleared; styled with `colour` only.
std::string RenderFrame(const std::vector<TopLine>& frame, bool colour);

// The texts of the cells.
std::string TopRateText(double rate);
std::string TopShareText(double share);
std::string TopDurationText(int64 micros);

} // namespace kivel::tool

#endif
