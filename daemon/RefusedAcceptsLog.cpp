#include "RefusedAcceptsLog.h"

#include <atomic>

#include <OS.h>

#include "RefusedAccepts.h"

namespace kivel::relay {

namespace {

// The log of the RefusedAcceptsLog that holds the hook; owned by it, null when none does. The hook
// runs on a loop's thread and only reads it; the logger queues the line without waiting.
std::atomic<spdlog::logger*> gLog{nullptr};

// At the edge of its limit a process may start and end an episode many times a second (one
// connection closes, one more is taken, the next is refused): one line a minute says enough.
constexpr bigtime_t kQuietAfterLine = 60000000;
std::atomic<bigtime_t> gLastLine[2] = {0, 0};

bool DueForALine(platform::RefusedAccept kind)
{
    std::atomic<bigtime_t>& last = gLastLine[kind == platform::RefusedAccept::kOutOfDescriptors ? 0 : 1];
    bigtime_t now = system_time();
    bigtime_t previous = last.load(std::memory_order_relaxed);
    return (previous == 0 || now - previous >= kQuietAfterLine)
           && last.compare_exchange_strong(previous, now, std::memory_order_relaxed);
}

void LogRefusal(platform::RefusedAccept kind, status_t status)
{
    spdlog::logger* log = gLog.load(std::memory_order_acquire);
    if (log == nullptr || !DueForALine(kind))
        return;
    if (kind == platform::RefusedAccept::kOutOfDescriptors)
        log->warn("out of file descriptors ({}): new connections are closed at once until some "
                  "others close; raise the limit (ulimit -n) if this lasts",
                  status_text(status));
    else
        log->warn("as many connections as the daemon takes are open: new ones are refused "
                  "until some others close");
}

} // namespace

RefusedAcceptsLog::RefusedAcceptsLog(std::shared_ptr<spdlog::logger> log) : fLog(std::move(log))
{
    gLog.store(fLog.get(), std::memory_order_release);
    platform::SetRefusedAcceptHook(&LogRefusal);
}

RefusedAcceptsLog::~RefusedAcceptsLog()
{
    platform::SetRefusedAcceptHook(nullptr);
    gLog.store(nullptr, std::memory_order_release);
}

} // namespace kivel::relay
