// The monitors watching the relay (`kivel monitor`): each has subscribed with a reply handler,
// and gets an event for every request the daemon finishes.
//
// Thread-safe: subscriptions come on the application thread, events from every forwarding
// loop. Sending never blocks (the kit queues what a slow monitor does not read yet), and a
// monitor whose send fails is gone and is dropped.
#ifndef KIVEL_DAEMON_MONITORS_H
#define KIVEL_DAEMON_MONITORS_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Message.h>
#include <Messenger.h>

namespace kivel::relay {

class Monitors {
public:
    Monitors() = default;
    ~Monitors();
    Monitors(const Monitors&) = delete;
    Monitors& operator=(const Monitors&) = delete;

    // Takes `subscription` (detached from its looper) and greets its sender with the daemon's
    // team and node. A subscription that names no handler to send to is refused with an error
    // reply. False when refused.
    bool Subscribe(BMessage* subscription, const std::string& node);

    // Whether anyone watches: checked before building an event, so that without monitors the
    // relay pays nothing for them.
    bool Any() const { return fCount.load(std::memory_order_relaxed) > 0; }

    // Sends `event` to every monitor.
    void Publish(BMessage* event);

    // Answers every subscription with kMonitorEnd and forgets them: the daemon stops.
    void EndAll();

private:
    struct Subscriber {
        std::unique_ptr<BMessage> subscription; // answered when the daemon stops
        BMessenger events;                      // where events go
    };

    std::mutex fMutex;
    std::vector<Subscriber> fSubscribers;
    std::atomic<size_t> fCount{0};
};

} // namespace kivel::relay

#endif
