// Connections the kits turned away because the process ran short: out of descriptors, or at
// its cap of connections from other processes. The kits never log (they are a library); a
// daemon that wants a line in its log for these sets a hook.
//
// An episode starts with the first refusal and ends at the next connection accepted; the hook
// is called once per episode, at its start, from the thread of the looper that refused (keep
// it short: that looper serves nobody while it runs).
#ifndef KIVEL_PLATFORM_SUPPORT_REFUSED_ACCEPTS_H
#define KIVEL_PLATFORM_SUPPORT_REFUSED_ACCEPTS_H

#include "Errors.h"
#include "SupportDefs.h"

namespace kivel::platform {

enum class RefusedAccept : uint8 {
    kOutOfDescriptors, // accept failed with EMFILE/ENFILE: B_NO_MORE_FDS
    kConnectionCap,    // the process serves as many connections as it takes: B_BUSY
};

using RefusedAcceptHook = void (*)(RefusedAccept why, status_t status);

// Any thread, at any time; null takes the hook away.
void SetRefusedAcceptHook(RefusedAcceptHook hook);

// For the kits: one refusal, and whether it starts an episode (then the hook is called).
void NoteRefusedAccept(RefusedAccept why, status_t status, bool startsEpisode);

} // namespace kivel::platform

#endif
