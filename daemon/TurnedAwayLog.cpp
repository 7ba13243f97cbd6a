#include "TurnedAwayLog.h"

#include <atomic>

#include <OS.h>

#include "TurnedAway.h"

namespace kivel::relay {

namespace {

using platform::TurnedAway;

// The log of the TurnedAwayLog that holds the hook; owned by it, null when none does. The hook
// runs on a loop's thread (or a sender's) and only reads it; the logger queues the line without
// waiting.
std::atomic<spdlog::logger*> gLog{nullptr};

// At the edge of a limit an episode may start and end many times a second (one connection
// closes, one more is taken, the next is refused; a client's output drains and fills again): one
// line a minute of each kind says enough, and the counts tell how much more there was.
constexpr bigtime_t kQuietAfterLine = 60000000;
std::atomic<bigtime_t> gLastLine[platform::kTurnedAwayKinds] = {};

bool DueForALine(TurnedAway what)
{
    std::atomic<bigtime_t>& last = gLastLine[static_cast<size_t>(what)];
    bigtime_t now = system_time();
    bigtime_t previous = last.load(std::memory_order_relaxed);
    return (previous == 0 || now - previous >= kQuietAfterLine)
           && last.compare_exchange_strong(previous, now, std::memory_order_relaxed);
}

void LogTurnedAway(TurnedAway what, status_t status)
{
    spdlog::logger* log = gLog.load(std::memory_order_acquire);
    if (log == nullptr || !DueForALine(what))
        return;
    switch (what) {
    case TurnedAway::kOutOfDescriptors:
        log->warn("out of file descriptors ({}): new connections are closed at once until some "
                  "others close; raise the limit (ulimit -n) if this lasts",
                  status_text(status));
        break;
    case TurnedAway::kConnectionCap:
        log->warn("as many connections as the daemon takes are open: new ones are refused "
                  "until some others close");
        break;
    case TurnedAway::kUnreadOutput:
        log->warn("a client does not read what the daemon sends it: answers that find no room left "
                  "for them are not delivered ({} so far)",
                  platform::CountTurnedAway(what));
        break;
    case TurnedAway::kRingingForNothing:
        log->warn("a peer kept waking the daemon with nothing to read: dropped ({} so far)",
                  platform::CountTurnedAway(what));
        break;
    }
}

} // namespace

TurnedAwayLog::TurnedAwayLog(std::shared_ptr<spdlog::logger> log) : fLog(std::move(log))
{
    gLog.store(fLog.get(), std::memory_order_release);
    platform::SetTurnedAwayHook(&LogTurnedAway);
}

TurnedAwayLog::~TurnedAwayLog()
{
    platform::SetTurnedAwayHook(nullptr);
    gLog.store(nullptr, std::memory_order_release);
}

} // namespace kivel::relay
