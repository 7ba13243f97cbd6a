#include "RequestReport.h"

#include <ctime>

#include <fmt/format.h>

#include "RelayFailure.h"
#include "RelayProtocol.h"

namespace kivel::relay {

int64 WallClockMicros()
{
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Whole seconds are scaled up and nanoseconds cut down: 2 s and 5999 ns give 2000005.
    return static_cast<int64>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

namespace {

std::string TeamText(team_id team)
{
    return team < 0 ? std::string("?") : std::to_string(team);
}

} // namespace

namespace {

// Puts `body` in `event` under `field`, with its size `size` (-1: not known yet, nothing when
// there is no body); one too large for monitors by its size alone. Returns the bytes put in.
size_t AddBody(BMessage& event, const char* field, const char* sizeField, const BMessage* body, int64 size = -1)
{
    if (body != nullptr && size < 0)
        size = body->FlattenedSize();
    if (size < 0)
        return 0;
    event.AddInt64(sizeField, size);
    if (body == nullptr || static_cast<size_t>(size) > kMaxMonitorBodyBytes)
        return 0;
    event.AddMessage(field, body);
    return static_cast<size_t>(size);
}

} // namespace

void Reporter::Finished(const RequestInfo& request, const Outcome& outcome, const BMessage* answer) const
{
    bigtime_t elapsed = system_time() - request.arrival;
    // Stopping answers every open request alike; the daemon says so once, not per request.
    bool failed = outcome.status != B_OK && outcome.status != kStoppingStatus;
    if (failed) {
        // The same failure met by any client is a repeat: the key leaves out the team.
        std::string what = CodeText(request.what);
        std::string where = fmt::format("to {} on node \"{}\": {} ({})", request.signature, request.node,
                                        outcome.reason, status_text(outcome.status));
        if (!request.fromNode.empty())
            where = fmt::format("of node \"{}\" {}", request.fromNode, where);
        uint64 heldBack = 0;
        if (fRepeats.Admit(what + " " + where, system_time(), &heldBack)) {
            if (heldBack == 0)
                fLog->warn("cannot deliver {} from team {} {}", what, TeamText(request.client), where);
            else
                fLog->warn("cannot deliver {} from team {} {}; {} more like it were not logged", what,
                           TeamText(request.client), where, heldBack);
        }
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
    if (!request.fromNode.empty())
        event.AddString(kEventFromNodeField, request.fromNode.c_str());
    if (!fMonitors.AnyWantBodies())
        return fMonitors.Publish(&event);
    BMessage bodied(event);
    size_t bytes = AddBody(bodied, kEventRequestField, kEventRequestSizeField, request.body.get(), request.bodySize);
    bytes += AddBody(bodied, kEventAnswerField, kEventAnswerSizeField, answer);
    fMonitors.Publish(&event, &bodied, bytes);
}

void Reporter::Flush() const
{
    // The key starts with the request's code and goes on with its destination, so it completes the
    // quoted sentence as it stands.
    for (const auto& [failure, heldBack] : fRepeats.TakeHeldBack())
        fLog->warn("{} more like \"cannot deliver {}\" were not logged", heldBack, failure);
}

} // namespace kivel::relay
