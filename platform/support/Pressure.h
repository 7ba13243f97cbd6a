// Work the kits turned away because the process ran short: out of descriptors, or at its cap of
// connections from other processes. The kits never log (they are a library); a daemon that wants
// a line in its log for these sets a hook, or reads the counts when it likes.
//
// An episode starts with the first refusal and ends at the next connection accepted; the hook
// is called once per episode, at its start, from the thread of the looper that refused (keep
// it short: that looper serves nobody while it runs). The counts go up with every refusal.
#ifndef KIVEL_PLATFORM_SUPPORT_PRESSURE_H
#define KIVEL_PLATFORM_SUPPORT_PRESSURE_H

#include "Errors.h"
#include "SupportDefs.h"

namespace kivel::platform {

enum class PressureKind : uint8 {
    kOutOfDescriptors, // accept failed with EMFILE/ENFILE: B_NO_MORE_FDS
    kConnectionCap,    // the process serves as many connections as it takes: B_BUSY
};

struct PressureCounts {
    uint64 outOfDescriptors = 0;
    uint64 overConnectionCap = 0;
};

using PressureHook = void (*)(PressureKind kind, status_t status);

// Any thread, at any time; null takes the hook away.
void SetPressureHook(PressureHook hook);
PressureCounts CountPressure();

// For the kits: one refusal, and whether it starts an episode (then the hook is called).
void NotePressure(PressureKind kind, status_t status, bool startsEpisode);

} // namespace kivel::platform

#endif
