#include "TurnedAway.h"

#include <atomic>

namespace kivel::platform {

namespace {

// Process-wide on purpose: what is turned away is the process's, whichever looper or connection
// saw it.
std::atomic<TurnedAwayHook> gHook{nullptr};
std::atomic<uint64> gCounts[kTurnedAwayKinds] = {};

} // namespace

void SetTurnedAwayHook(TurnedAwayHook hook)
{
    gHook.store(hook, std::memory_order_release);
}

uint64 CountTurnedAway(TurnedAway what)
{
    return gCounts[static_cast<size_t>(what)].load(std::memory_order_relaxed);
}

void NoteTurnedAway(TurnedAway what, status_t status, bool startsEpisode)
{
    gCounts[static_cast<size_t>(what)].fetch_add(1, std::memory_order_relaxed);
    if (!startsEpisode)
        return;
    if (TurnedAwayHook hook = gHook.load(std::memory_order_acquire))
        hook(what, status);
}

} // namespace kivel::platform
