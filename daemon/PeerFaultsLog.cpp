#include "PeerFaultsLog.h"

#include <atomic>

#include <OS.h>

#include "PeerFaults.h"

namespace kivel::relay {

namespace {

// The log of the PeerFaultsLog that holds the hook; owned by it, null when none does. The hook
// runs on a loop's thread (or a sender's) and only reads it; the logger queues the line without
// waiting.
std::atomic<spdlog::logger*> gLog{nullptr};

// A client that stops reading starts an episode each time its output drains and fills again:
// one line a minute for each kind says enough, and the count tells how much more there was.
constexpr bigtime_t kQuietAfterLine = 60000000;
std::atomic<bigtime_t> gLastLine[2] = {0, 0};

bool DueForALine(platform::PeerFault fault)
{
    std::atomic<bigtime_t>& last = gLastLine[fault == platform::PeerFault::kUnreadOutput ? 0 : 1];
    bigtime_t now = system_time();
    bigtime_t previous = last.load(std::memory_order_relaxed);
    return (previous == 0 || now - previous >= kQuietAfterLine)
           && last.compare_exchange_strong(previous, now, std::memory_order_relaxed);
}

void LogFault(platform::PeerFault fault, status_t)
{
    spdlog::logger* log = gLog.load(std::memory_order_acquire);
    if (log == nullptr || !DueForALine(fault))
        return;
    platform::PeerFaultCounts counts = platform::CountPeerFaults();
    if (fault == platform::PeerFault::kUnreadOutput)
        log->warn("a client does not read what the daemon sends it: answers that find no room left "
                  "for them are not delivered ({} so far)",
                  counts.refusedSends);
    else
        log->warn("a peer kept waking the daemon with nothing to read: dropped ({} so far)",
                  counts.droppedForRinging);
}

} // namespace

PeerFaultsLog::PeerFaultsLog(std::shared_ptr<spdlog::logger> log) : fLog(std::move(log))
{
    gLog.store(fLog.get(), std::memory_order_release);
    platform::SetPeerFaultHook(&LogFault);
}

PeerFaultsLog::~PeerFaultsLog()
{
    platform::SetPeerFaultHook(nullptr);
    gLog.store(nullptr, std::memory_order_release);
}

} // namespace kivel::relay
