// Handing memory the process freed back to the system. An allocator may keep what it was given
// back for the next allocation, for ever: glibc's does with blocks of the size queued output is
// held in, so a process that once queued hundreds of megabytes for peers that did not read them
// would keep them after those peers left. The kits call FreeMemory after such a peak; the
// default way is glibc's malloc_trim, and a process with another allocator sets its own.
#ifndef KIVEL_PLATFORM_SUPPORT_FREE_MEMORY_H
#define KIVEL_PLATFORM_SUPPORT_FREE_MEMORY_H

namespace kivel::platform {

// Called from whichever thread freed the memory, with no lock of the kits held but the
// connection's own output lock: it must not send. Null brings malloc_trim back.
using FreeMemoryHook = void (*)();
void SetFreeMemoryHook(FreeMemoryHook hook);

// For the kits: hands what is free back, through the hook.
void FreeMemory();

} // namespace kivel::platform

#endif
