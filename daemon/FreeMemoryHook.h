// The daemon's allocator is jemalloc (see CMakeLists.txt), whose memory glibc's malloc_trim
// does not reach: when the kit hands freed memory back, the daemon has jemalloc purge every
// arena instead, or the hundreds of megabytes once queued for clients that stopped reading stay
// with it until jemalloc's own decay happens to run.
#ifndef KIVEL_DAEMON_FREE_MEMORY_HOOK_H
#define KIVEL_DAEMON_FREE_MEMORY_HOOK_H

namespace kivel::relay {

// Before the application object exists; for the life of the process.
void InstallFreeMemoryHook();

} // namespace kivel::relay

#endif
