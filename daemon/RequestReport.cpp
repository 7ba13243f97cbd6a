#include "RequestReport.h"

#include <ctime>

#include "RelayFailure.h"
#include "RelayProtocol.h"

namespace kivel::relay {

int64 WallClockMicros()
{
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

namespace {

std::string TeamText(team_id team)
{
    return team < 0 ? std::string("?") : std::to_string(team);
}

} // namespace

void Reporter::Finished(const RequestInfo& request, const Outcome& outcome) const
{
    bigtime_t elapsed = system_time() - request.arrival;
    // Stopping answers every open request alike; the daemon says so once, not per request.
    bool failed = outcome.status != B_OK && outcome.status != kStoppingStatus;
    if (failed) {
        fLog->warn("cannot deliver {} from team {} to {} on node \"{}\": {} ({})",
                   CodeText(request.what), TeamText(request.client), request.signature, request.node,
                   outcome.reason, status_text(outcome.status));
    } else if (fVerbose) {
        fLog->info("{} from team {} to {} on node \"{}\": {} {} in {} us", CodeText(request.what),
                   TeamText(request.client), request.signature, request.node,
                   outcome.status == B_OK ? "answered" : "refused", CodeText(outcome.reply), elapsed);
    }
    if (!fMonitors.Any())
        return;
    BMessage event(kMonitorEvent);
    event.AddInt64(kEventTimeField, request.arrivalWall);
    event.AddInt32(kEventTeamField, request.client);
    event.AddString(kEventNodeField, request.node.c_str());
    event.AddString(kEventSignatureField, request.signature.c_str());
    event.AddInt32(kEventWhatField, static_cast<int32>(request.what));
    event.AddInt32(kEventReplyField, static_cast<int32>(outcome.reply));
    event.AddInt32(kEventStatusField, outcome.status);
    if (outcome.status != B_OK)
        event.AddString(kEventReasonField, outcome.reason.c_str());
    event.AddInt64(kEventElapsedField, elapsed);
    fMonitors.Publish(&event);
}

} // namespace kivel::relay
