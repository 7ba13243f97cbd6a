// Who this process is, for the roster and for every messenger aimed at it.
#ifndef KIVEL_PLATFORM_APP_PROCESS_IDENTITY_H
#define KIVEL_PLATFORM_APP_PROCESS_IDENTITY_H

#include "SupportDefs.h"

namespace kivel::platform {

// This process instance: a random number, never 0, drawn once per process (a forked child
// draws its own). A pid passes to another process once its own ends; the pair of team and
// instance never names another process, so it is what messengers and sockets are aimed at.
uint64 ProcessInstance();
// This process's team, as current_team() tells it, without a system call each time: every
// send asks whether its target is local. A forked child learns its own.
team_id ProcessTeam();

} // namespace kivel::platform

#endif
