#include "Monitors.h"

#include <unistd.h>

#include "RelayFailure.h"
#include "RelayProtocol.h"

namespace kivel::relay {

namespace {

// Events go out on the daemon's own connection to the monitor, which queues what cannot be
// written at once; the timeout only bounds a connection still being made.
constexpr bigtime_t kEventSendTimeout = 100000;

// How many monitors may watch at once; more are refused, each costing a send per request.
constexpr size_t kMaxMonitors = 64;

} // namespace

Monitors::~Monitors()
{
    EndAll();
}

bool Monitors::Subscribe(BMessage* subscription, const std::string& node)
{
    std::unique_ptr<BMessage> owned(subscription);
    BMessenger events = owned->ReturnAddress();
    RelayFailure refusal;
    if (events.Team() < 0) {
        refusal = {B_BAD_VALUE, "a monitor subscribes with a reply handler, to which the events go"};
    } else {
        std::lock_guard lock(fMutex);
        if (fSubscribers.size() >= kMaxMonitors)
            refusal = {kBusyStatus, "too many monitors watch already"};
    }
    if (refusal.status != B_OK) {
        BMessage reply = MakeErrorReply(refusal);
        owned->SendReply(&reply);
        return false;
    }
    BMessage hello(kMonitorHello);
    hello.AddInt32(kEventTeamField, ::getpid());
    hello.AddString(kEventNodeField, node.c_str());
    if (events.SendMessage(&hello, static_cast<BHandler*>(nullptr), kEventSendTimeout) != B_OK)
        return false; // gone already; dropping the subscription answers it B_NO_REPLY
    std::lock_guard lock(fMutex);
    fSubscribers.push_back({std::move(owned), events});
    fCount.store(fSubscribers.size(), std::memory_order_relaxed);
    return true;
}

void Monitors::Publish(BMessage* event)
{
    std::lock_guard lock(fMutex);
    for (size_t i = 0; i < fSubscribers.size();) {
        if (fSubscribers[i].events.SendMessage(event, static_cast<BHandler*>(nullptr), kEventSendTimeout)
            == B_OK) {
            ++i;
        } else {
            fSubscribers.erase(fSubscribers.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    fCount.store(fSubscribers.size(), std::memory_order_relaxed);
}

void Monitors::EndAll()
{
    std::vector<Subscriber> ending;
    {
        std::lock_guard lock(fMutex);
        ending.swap(fSubscribers);
        fCount.store(0, std::memory_order_relaxed);
    }
    BMessage end(kMonitorEnd);
    for (Subscriber& subscriber : ending)
        subscriber.subscription->SendReply(&end);
}

} // namespace kivel::relay
