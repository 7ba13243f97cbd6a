#include "ForwardingLoop.h"

#include "RelayProtocol.h"
#include "ServerLauncher.h"

namespace kivel::relay {

namespace {

// Posted to the loop itself when envelopes wait for it; one at a time, however many wait.
constexpr uint32 kWake = 'kvwk';

} // namespace

ForwardingLoop::ForwardingLoop(const char* name, const RelayContext& context)
    : BLooper(name), fForwarder(this, context)
{
}

ForwardingLoop::~ForwardingLoop()
{
    for (BMessage* envelope : TakeHanded())
        delete envelope; // never taken up: its client gets the kit's B_NO_REPLY
}

void ForwardingLoop::Hand(BMessage* envelope)
{
    fHandedCount.fetch_add(1, std::memory_order_relaxed);
    bool wake;
    {
        std::lock_guard lock(fMutex);
        fHanded.push_back(envelope);
        wake = !fWakePosted;
        fWakePosted = true;
    }
    if (wake && PostMessage(kWake) != B_OK) {
        // Only a loop that has stopped refuses a post; its envelopes are answered on the way out.
        std::lock_guard lock(fMutex);
        fWakePosted = false;
    }
}

std::vector<BMessage*> ForwardingLoop::TakeHanded()
{
    std::vector<BMessage*> handed;
    std::lock_guard lock(fMutex);
    handed.swap(fHanded);
    fWakePosted = false;
    return handed;
}

size_t ForwardingLoop::AnswerAll(const RelayFailure& failure)
{
    size_t answered = 0;
    for (BMessage* envelope : TakeHanded()) {
        fForwarder.Refuse(envelope, failure);
        ++answered;
    }
    return answered + fForwarder.AnswerAll(failure);
}

void ForwardingLoop::MessageReceived(BMessage* message)
{
    switch (message->what) {
    case kEnvelope:
        // Read by this loop from a client's connection (see kivel::serving::SetConnectionLoopers).
        fForwarder.Relay(DetachCurrentMessage());
        break;
    case kWake:
        for (BMessage* envelope : TakeHanded())
            fForwarder.Relay(envelope);
        break;
    case kLaunchResult:
        if (!message->IsSourceRemote())
            fForwarder.LaunchFinished(*message);
        break;
    default:
        BLooper::MessageReceived(message);
    }
}

} // namespace kivel::relay
