/*
 * Counts peer faults in process-wide atomics and passes the start of an episode to an optional
 * hook, on the calling thread.
 */
#include "PeerFaults.h"

#include <atomic>

namespace kivel::platform {

namespace {

// Process-wide on purpose: the faults are the process's peers', whichever connection saw them.
std::atomic<PeerFaultHook> gHook{nullptr};
std::atomic<uint64> gRefusedSends{0};
std::atomic<uint64> gDroppedForRinging{0};

} // namespace

void SetPeerFaultHook(PeerFaultHook hook)
{
    gHook.store(hook, std::memory_order_release);
}

PeerFaultCounts CountPeerFaults()
{
    // The two loads are separate, so the pair is no single snapshot while other threads count.
    PeerFaultCounts counts;
    counts.refusedSends = gRefusedSends.load(std::memory_order_relaxed);
    counts.droppedForRinging = gDroppedForRinging.load(std::memory_order_relaxed);
    return counts;
}

void NotePeerFault(PeerFault fault, status_t status, bool startsEpisode)
{
    (fault == PeerFault::kUnreadOutput ? gRefusedSends : gDroppedForRinging).fetch_add(1, std::memory_order_relaxed);
    // The count is already raised here, so later faults of an episode are counted without a call.
    if (!startsEpisode)
        return;
    if (PeerFaultHook hook = gHook.load(std::memory_order_acquire))
        hook(fault, status);
}

} // namespace kivel::platform
