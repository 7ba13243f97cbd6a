// What `kivel monitor` makes of the daemon's events: which ones to show (the filters) and how
// (aligned columns, coloured on a terminal, or one JSON object a line). Apart from the
// application that receives the events, so that it can be tried on events made by hand.
#ifndef KIVEL_TOOLS_MONITOR_VIEW_H
#define KIVEL_TOOLS_MONITOR_VIEW_H

#include <memory>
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
    // The contents, from a monitor that asked for them: the message when the daemon passed it
    // on, and its flattened size, -1 when the daemon kept none (the monitor came after it).
    std::shared_ptr<const BMessage> request;
    std::shared_ptr<const BMessage> answer;
    int64 requestSize = -1;
    int64 answerSize = -1;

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

    // With contents: each event's request and answer as `kivel call` prints them, after its
    // line (indented) or in its JSON object, each cut at `limit` bytes (0: never cut).
    void ShowBodies(size_t limit)
    {
        fBodies = true;
        fBodyLimit = limit;
    }

    // The header line, newline included.
    std::string Legend() const;
    // One event's line, newline included: text columns, or a JSON object.
    std::string Line(const MonitorEvent& event);

private:
    std::string JsonLine(const MonitorEvent& event) const;
    std::string BodiesText(const MonitorEvent& event) const;

    bool fJson;
    bool fColour;
    bool fBodies = false;
    size_t fBodyLimit = 0;
    std::vector<size_t> fWidths;
};

// The default cut of --body, in bytes.
constexpr size_t kDefaultBodyLimit = 4096;

// `text` cut to at most `limit` bytes (0: not cut) at the start of a UTF-8 character; true in
// `cut` when something was taken off.
std::string CutText(const std::string& text, size_t limit, bool* cut);

// "523 us", "12.3 ms", "1.5 s": an elapsed time with three significant digits at most.
std::string ElapsedText(int64 micros);

} // namespace kivel::tool

#endif
