// The runtime directory: where running applications keep their sockets and registrations.
// It must belong to the user and be closed to everyone else, since whoever can write there
// could pose as any of the user's applications.
#ifndef KIVEL_PLATFORM_TRANSPORT_RUNTIME_DIR_H
#define KIVEL_PLATFORM_TRANSPORT_RUNTIME_DIR_H

#include <string>

#include "SupportDefs.h"

namespace kivel::platform {

// The directory from KIVEL_RUNTIME_DIR, else $XDG_RUNTIME_DIR/kivel, else
// ${XDG_STATE_HOME:-$HOME/.local/state}/kivel/run; created with mode 0700 when missing (the one
// KIVEL_RUNTIME_DIR names only when its parent is there: else B_ENTRY_NOT_FOUND). A
// directory owned by another user or open to group or others is refused with
// B_PERMISSION_DENIED. Each refusal is told in a line on standard error naming the directory
// (once per process and directory).
status_t RuntimeDirectory(std::string* path);

// The socket of one process instance: its name carries the instance, so that it is never the
// name of another process that has the same pid later.
std::string SocketPath(const std::string& runtimeDir, team_id team, uint64 instance);
std::string RegistrationPath(const std::string& runtimeDir, team_id team);

} // namespace kivel::platform

#endif
