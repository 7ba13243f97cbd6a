#include "ServiceApp.h"

namespace kivel::relay {

void ServiceApp::ReadyToRun()
{
    RelayApp::ReadyToRun();
    // The socket and the roster entry have been there since the object was made; connections
    // waiting in the backlog are taken as soon as this returns.
    fManager.Ready();
}

bool ServiceApp::QuitRequested()
{
    // Before the open requests are answered and the servers stopped, which may take the
    // servers' grace.
    fManager.Stopping();
    return RelayApp::QuitRequested();
}

} // namespace kivel::relay
