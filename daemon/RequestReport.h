// What the daemon tells about each request it finishes: a log line (failures always, held back
// when the same failure repeats; every request with --verbose) and an event for the monitors.
#ifndef KIVEL_DAEMON_REQUEST_REPORT_H
#define KIVEL_DAEMON_REQUEST_REPORT_H

#include <memory>
#include <string>

#include <Message.h>
#include <OS.h>
#include <spdlog/logger.h>

#include "Monitors.h"
#include "RepeatLimiter.h"

namespace kivel::relay {

// One request, as it arrived.
struct RequestInfo {
    bigtime_t arrival = 0;   // system_time()
    int64 arrivalWall = 0;   // µs since the epoch, for people
    team_id client = -1;     // the sender's team; -1 when the kit does not tell
    std::string node;
    std::string signature;
    uint32 what = 0;
    std::string fromNode; // the node whose daemon passed it on; empty for this node's clients
    // The request itself, kept for monitors that show contents when one watched as it came
    // and it is no larger than they are shown (kMaxMonitorBodyBytes); its flattened size, -1
    // when none watched.
    std::shared_ptr<const BMessage> body;
    int64 bodySize = -1;
};

// How it ended. `status` is B_OK when the server's answer was passed on (a B_NO_REPLY from a
// server that dropped the request included); else the error reply's status and reason.
struct Outcome {
    status_t status = B_OK;
    uint32 reply = 0; // the code answered with
    std::string reason;
};

// Shared by every forwarding loop: the logger is thread-safe and so are the monitors and the
// limiter.
class Reporter {
public:
    Reporter(std::shared_ptr<spdlog::logger> log, bool verbose, Monitors& monitors)
        : fLog(std::move(log)), fVerbose(verbose), fMonitors(monitors)
    {
    }

    // `answer`, when given, is what went back to the client: shown to monitors that ask.
    void Finished(const RequestInfo& request, const Outcome& outcome, const BMessage* answer = nullptr) const;
    // Whether a monitor watching now wants contents: asked before a copy of a request is kept.
    bool WantsBodies() const { return fMonitors.AnyWantBodies(); }
    // Whether a request answered as it should is told to nobody: no monitor watches, and
    // the log has no line for it.
    bool Quiet() const { return !fVerbose && !fMonitors.Any(); }
    // Logs how many failure lines are still held back as repeats: the daemon stops.
    void Flush() const;

    spdlog::logger& Log() const { return *fLog; }

private:
    std::shared_ptr<spdlog::logger> fLog;
    bool fVerbose;
    Monitors& fMonitors;
    mutable RepeatLimiter fRepeats;
};

// Microseconds since the epoch, now.
int64 WallClockMicros();

} // namespace kivel::relay

#endif
