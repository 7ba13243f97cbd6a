// Applications that start on demand through a socket. A service manager (a systemd socket
// unit) listens, in the application's stead, on the socket named after its signature in the
// runtime directory's `activate/` folder, and starts the application at the first connection
// there; the application takes that socket over (kivel::serving::AddListeningSocket). Asked
// for such an application while it does not run, the roster connects there, which starts it,
// and waits a while for it to register.
#ifndef KIVEL_PLATFORM_APP_ACTIVATION_H
#define KIVEL_PLATFORM_APP_ACTIVATION_H

#include <string>

#include "roster/Registration.h"

namespace kivel::platform {

// How long a lookup waits for an application it had started to register.
constexpr bigtime_t kActivationWait = 5000000;

// `<runtimeDir>/activate/<signature in lower case, each '/' as '_'>.sock`: a name a unit file
// can spell, and one that never leaves the folder. Empty for an empty signature.
std::string ActivationSocketPath(const std::string& runtimeDir, const char* signature);

// FindRegistration; and when no application with `signature` runs, but one of the user's own
// processes listens on its activation socket, connects there and waits up to kActivationWait
// for the application to register (less when the listener goes meanwhile). B_OK with `out`
// filled, or B_ERROR.
status_t FindOrActivate(const std::string& runtimeDir, const char* signature, RegisteredApp* out);

} // namespace kivel::platform

#endif
