/*
 * Counts refusals in process-wide atomics and tells an optional hook about those that start an
 * episode. NotePressure does both, without a lock.
 */
#include "Pressure.h"

#include <atomic>

namespace kivel::platform {

namespace {

// Process-wide on purpose: the refusals they count are the process's, whichever looper made them.
std::atomic<PressureHook> gHook{nullptr};
std::atomic<uint64> gOutOfDescriptors{0};
std::atomic<uint64> gOverConnectionCap{0};

} // namespace

void SetPressureHook(PressureHook hook)
{
    // Pairs with the acquire load in NotePressure: what the setter wrote beforehand is visible to
    // the hook.
    gHook.store(hook, std::memory_order_release);
}

PressureCounts CountPressure()
{
    PressureCounts counts;
    counts.outOfDescriptors = gOutOfDescriptors.load(std::memory_order_relaxed);
    counts.overConnectionCap = gOverConnectionCap.load(std::memory_order_relaxed);
    return counts;
}

void NotePressure(PressureKind kind, status_t status, bool startsEpisode)
{
    (kind == PressureKind::kOutOfDescriptors ? gOutOfDescriptors : gOverConnectionCap)
        .fetch_add(1, std::memory_order_relaxed);
    if (!startsEpisode)
        return;
    // Loaded once, so a hook removed meanwhile cannot become null between test and call.
    if (PressureHook hook = gHook.load(std::memory_order_acquire))
        hook(kind, status);
}

} // namespace kivel::platform
