// What `kivel monitor` makes of the daemon's events: which ones to show (the filters) and how
// (aligned columns, coloured on a terminal, or one JSON object a line). Apart from the
// application that receives the events, so that it can be tried on events made by hand.
#ifndef KIVEL_TOOLS_MONITOR_VIEW_H
#define KIVEL_TOOLS_MONITOR_VIEW_H

#include <string>
#include <vector>

#include <Message.h>

namespace kivel::tool {

// One finished request, as the daemon's event tells it; a field the event lacks keeps the
// default here.
struct MonitorEvent {
    enum class Outcome {
        kAnswered,      // the server answered
        kNotUnderstood, // ... with B_MESSAGE_NOT_UNDERSTOOD
        kDropped,       // the server deleted it unanswered (B_NO_REPLY)
        kFailed,        // the relay could not deliver it, or lost it on the way
    };

    int64 time = 0; // arrival, µs since the epoch
    int32 team = -1; // the client, -1 when not known
    std::string node; // "ServerNode" as sent
    std::string from; // the node it came from when another node's daemon passed it on
    std::string signature;
    uint32 what = 0;
    uint32 reply = 0;
    status_t status = B_OK;
    std::string reason;
    int64 elapsed = 0; // µs from arrival to answer

    static MonitorEvent From(const BMessage& event);
    Outcome GetOutcome() const;
};

// Which events to show: each filter that is set must let an event through; of several
// patterns of one filter any may match. Patterns are shell patterns (fnmatch), compared
// without regard to case.
struct MonitorFilter {
    std::vector<std::string> signatures;
    std::vector<std::string> nodes; // the node it went to, or the one it came from
    bool failedOnly = false;        // every outcome but kAnswered
    double slowerThanMs = -1;       // elapsed strictly more than this; negative: no filter

    bool Passes(const MonitorEvent& event) const;
};

// The lines of one monitor's output. Columns widen for a value wider than any before it and
// stay so, since lines cannot be aligned after they are written.
class MonitorView {
public:
    MonitorView(bool json, bool colour);

    // The header line, newline included.
    std::string Legend() const;
    // One event's line, newline included: text columns, or a JSON object.
    std::string Line(const MonitorEvent& event);

private:
    std::string JsonLine(const MonitorEvent& event) const;

    bool fJson;
    bool fColour;
    std::vector<size_t> fWidths;
};

// "523 us", "12.3 ms", "1.5 s": an elapsed time with three significant digits at most.
std::string ElapsedText(int64 micros);

} // namespace kivel::tool

#endif
