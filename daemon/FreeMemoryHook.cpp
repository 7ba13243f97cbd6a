/*
 * Registers a hook that has jemalloc purge all its arenas.
 */
#include "FreeMemoryHook.h"

#include <jemalloc/jemalloc.h>

#include "FreeMemory.h"

namespace kivel::relay {

namespace {

// Two levels, so that MALLCTL_ARENAS_ALL expands to its number before # quotes it.
#define KIVEL_STRINGIFY_INNER(x) #x
#define KIVEL_STRINGIFY(x) KIVEL_STRINGIFY_INNER(x)

void PurgeArenas()
{
    (void)mallctl("arena." KIVEL_STRINGIFY(MALLCTL_ARENAS_ALL) ".purge", nullptr, nullptr, nullptr, 0);
}

} // namespace

void InstallFreeMemoryHook()
{
    platform::SetFreeMemoryHook(&PurgeArenas);
}

} // namespace kivel::relay
