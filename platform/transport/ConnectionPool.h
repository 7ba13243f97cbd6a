// The process's idle connections for synchronous sends, by target team. A send takes one for
// itself (or makes one), and gives it back when its reply is in; so threads sending at once
// never wait behind each other's replies, and a round trip never pays for a connect. The one a
// thread gave back last stays with that thread until it gives back another, so that a thread
// sending to one team takes no lock at all.
#ifndef KIVEL_PLATFORM_TRANSPORT_CONNECTION_POOL_H
#define KIVEL_PLATFORM_TRANSPORT_CONNECTION_POOL_H

#include <memory>

#include "Connection.h"

namespace kivel::platform {

// B_OK with a connection of the caller's own to process `instance` of `team`; `reused` tells
// whether it had been used before (and so may turn out to have been closed by the peer
// meanwhile). A new one is connected within `deadline` (see ConnectToTeam), which a send
// passes on from its own.
status_t AcquirePooledConnection(team_id team, uint64 instance, std::shared_ptr<Connection>* out,
                                 bool* reused, bigtime_t deadline = sys::DeadlineAfter(kLoopConnectWait));
// Gives it back, from the thread that held it (it frees what its last large frame left); a
// broken one is dropped.
void ReleasePooledConnection(std::shared_ptr<Connection> connection);

} // namespace kivel::platform

#endif
