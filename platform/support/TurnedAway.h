// What the kits turned away, and why: connections refused because the process ran short, sends
// refused because a peer does not read what it is sent, and peers dropped because they keep
// ringing with nothing to read. The kits never log (they are a library); a daemon that wants a
// line in its log for these sets a hook, or reads the counts when it likes.
//
// An episode starts with the first refusal of its kind: for accepts, since the last connection
// accepted; for sends, since that connection's output last drained; each dropped peer is an
// episode of its own. The hook is called once per episode, at its start, from the thread that
// refused, often a looper's (keep it short: that looper serves nobody while it runs). The counts
// go up with every refusal.
#ifndef KIVEL_PLATFORM_SUPPORT_TURNED_AWAY_H
#define KIVEL_PLATFORM_SUPPORT_TURNED_AWAY_H

#include <cstddef>

#include "Errors.h"
#include "SupportDefs.h"

namespace kivel::platform {

enum class TurnedAway : uint8 {
    kOutOfDescriptors,  // an accept failed with EMFILE/ENFILE: B_NO_MORE_FDS
    kConnectionCap,     // the process serves as many connections as it takes: B_BUSY
    kUnreadOutput,      // a send found its peer's output, or all peers', full: B_WOULD_BLOCK, B_TIMED_OUT
    kRingingForNothing, // a peer woke its reader again and again with nothing to read: B_BAD_DATA
};
constexpr size_t kTurnedAwayKinds = 4;

using TurnedAwayHook = void (*)(TurnedAway what, status_t status);

// Any thread, at any time; null takes the hook away.
void SetTurnedAwayHook(TurnedAwayHook hook);
// How many of that kind since the process started.
uint64 CountTurnedAway(TurnedAway what);

// For the kits: one refusal or drop, and whether it starts an episode (then the hook is called).
void NoteTurnedAway(TurnedAway what, status_t status, bool startsEpisode);

} // namespace kivel::platform

#endif
