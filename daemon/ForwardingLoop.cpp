#include "ForwardingLoop.h"

#include "Envelope.h"
#include "RelayProtocol.h"
#include "ServerLauncher.h"

namespace kivel::relay {

ForwardingLoop::ForwardingLoop(const char* name, const RelayContext& context, size_t lane)
    : BLooper(name), fForwarder(this, context, true, lane)
{
}

void ForwardingLoop::MessageReceived(BMessage* message)
{
    switch (message->what) {
    case kEnvelope:
        // Read by this loop from a client's connection (see kivel::serving::SetConnectionLoopers).
        fForwarder.Relay(DetachCurrentMessage());
        return;
    case kLaunchResult:
        // Ours only when the launcher posted it, never from another process.
        if (!message->IsSourceRemote()) {
            fForwarder.LaunchFinished(*message);
            return;
        }
        break;
    default:
        break;
    }
    RefuseNonEnvelope(message);
}

} // namespace kivel::relay
