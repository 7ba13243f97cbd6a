// What the kits turned away because of what a peer does: sends refused because the peer
// does not read what it is sent (its queue, or all peers' queues together, is full), and peers
// dropped because they ring for nothing. The kits never log (they are a library); a daemon that
// wants a line in its log for these sets a hook, or reads the counts when it likes.
//
// For refused sends an episode starts with a connection's first refusal since its output last
// drained; each dropped peer is an episode of its own. The hook is called once per episode, at
// its start, from the thread that was refused or that dropped the peer, often a looper's (keep
// it short: that looper serves nobody while it runs). The counts go up with every refusal.
#ifndef KIVEL_PLATFORM_SUPPORT_PEER_FAULTS_H
#define KIVEL_PLATFORM_SUPPORT_PEER_FAULTS_H

#include "Errors.h"
#include "SupportDefs.h"

namespace kivel::platform {

enum class PeerFault : uint8 {
    kUnreadOutput,      // a send found its peer's output, or all peers', full: B_WOULD_BLOCK, B_TIMED_OUT
    kRingingForNothing, // a peer woke its reader again and again with nothing to read: B_BAD_DATA
};

struct PeerFaultCounts {
    uint64 refusedSends = 0;      // kUnreadOutput
    uint64 droppedForRinging = 0; // kRingingForNothing
};

using PeerFaultHook = void (*)(PeerFault fault, status_t status);

// Any thread, at any time; null takes the hook away.
void SetPeerFaultHook(PeerFaultHook hook);
PeerFaultCounts CountPeerFaults();

// For the kits: one refusal or drop, and whether it starts an episode (then the hook is
// called).
void NotePeerFault(PeerFault fault, status_t status, bool startsEpisode);

} // namespace kivel::platform

#endif
