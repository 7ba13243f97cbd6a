// The monitors watching the relay (`kivel monitor`): each has subscribed with a reply handler,
// and gets an event for every request the daemon finishes.
//
// What the daemon holds for a monitor is bounded: each event names the daemon's feed handler
// as its reply handler, and the kit answers B_NO_REPLY for it once the monitor has handled
// and deleted it, which tells the daemon the event is done. (The kit queues what a connection
// does not take at once and does not say how much; counting the events not done bounds it.)
// A monitor with kMaxEventsPendingPerMonitor events not done is dropped, and its subscription
// answered with kMonitorEnd saying why; so is one that has gone.
//
// Thread-safe: subscriptions come on the application thread, and the answers to events; the
// events themselves from every forwarding loop. No lock is held while anything is sent.
#ifndef KIVEL_DAEMON_MONITORS_H
#define KIVEL_DAEMON_MONITORS_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Handler.h>
#include <Looper.h>
#include <Message.h>
#include <Messenger.h>
#include <spdlog/logger.h>

#include "RelayFailure.h"

namespace kivel::relay {

class Monitors {
public:
    explicit Monitors(std::shared_ptr<spdlog::logger> log);
    // Ends what is left; then takes the feed handler from its looper, which no loop sends
    // with any longer.
    ~Monitors();
    Monitors(const Monitors&) = delete;
    Monitors& operator=(const Monitors&) = delete;

    // On `home`'s thread (the application's, which the events' answers come to): takes
    // `subscription` (detached from its looper) and greets its sender with the daemon's team
    // and node. A subscription that names no handler to send to, or comes from a team that
    // watches already, is refused with an error reply. False when refused.
    bool Subscribe(BMessage* subscription, const std::string& node, BLooper* home);

    // Whether anyone watches: checked before building an event, so that without monitors the
    // relay pays nothing for them.
    bool Any() const { return fCount.load(std::memory_order_relaxed) > 0; }
    size_t Count() const { return fCount.load(std::memory_order_relaxed); }

    // From any thread: sends `event` to every monitor.
    void Publish(BMessage* event);

    // Answers every subscription with kMonitorEnd and forgets them: the daemon stops.
    void EndAll();

private:
    struct Subscriber {
        team_id team = -1;
        BMessenger events;                      // where events go
        std::unique_ptr<BMessage> subscription; // answered once, by whoever sets `ended`
        std::atomic<bool> ended{false};
        std::atomic<size_t> pending{0};         // events sent and not done
    };
    using List = std::vector<std::shared_ptr<Subscriber>>;

    // The handler the answers to events come to.
    class Feed : public BHandler {
    public:
        explicit Feed(Monitors& monitors) : BHandler("monitor feed"), fMonitors(monitors) {}
        void MessageReceived(BMessage* message) override { fMonitors.Answered(message); }

    private:
        Monitors& fMonitors;
    };

    // An answer to an event: that event is done, or the connection it went on was lost.
    void Answered(BMessage* answer);
    // Ends `subscriber`'s subscription with kMonitorEnd carrying `why`; once.
    void Drop(const std::shared_ptr<Subscriber>& subscriber, const RelayFailure& why);
    std::shared_ptr<const List> Snapshot() const;

    std::shared_ptr<spdlog::logger> fLog;
    Feed fFeed; // attached to the home looper at the first subscription

    // The subscribers, replaced whole on every change, so that sending goes over a copy of
    // the list taken under the lock and then sends without it.
    mutable std::mutex fMutex;
    std::shared_ptr<const List> fList;
    std::atomic<size_t> fCount{0};
};

} // namespace kivel::relay

#endif
