#include "RefusedAccepts.h"

#include <atomic>

namespace kivel::platform {

namespace {

// Process-wide on purpose: the refusals are the process's, whichever looper made them.
std::atomic<RefusedAcceptHook> gHook{nullptr};

} // namespace

void SetRefusedAcceptHook(RefusedAcceptHook hook)
{
    gHook.store(hook, std::memory_order_release);
}

void NoteRefusedAccept(RefusedAccept why, status_t status, bool startsEpisode)
{
    if (!startsEpisode)
        return;
    if (RefusedAcceptHook hook = gHook.load(std::memory_order_acquire))
        hook(why, status);
}

} // namespace kivel::platform
