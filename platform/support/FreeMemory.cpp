/*
 * Returns freed heap memory through one process-wide hook, or malloc_trim without one.
 */
#include "FreeMemory.h"

#include <atomic>
#include <malloc.h>

namespace kivel::platform {

namespace {

std::atomic<FreeMemoryHook> gHook{nullptr};

} // namespace

void SetFreeMemoryHook(FreeMemoryHook hook)
{
    gHook.store(hook, std::memory_order_release);
}

void FreeMemory()
{
    // Loaded once, so a concurrent reset cannot null the pointer before the call.
    if (FreeMemoryHook hook = gHook.load(std::memory_order_acquire))
        hook();
    else
        (void)::malloc_trim(0);
}

} // namespace kivel::platform
