// The monitors watching the relay (`kivel monitor`): each has subscribed with a reply handler,
// and gets an event for every request the daemon finishes.
//
// What the daemon holds for a monitor is bounded: each event names the daemon's feed handler
// as its reply handler, and the kit answers B_NO_REPLY for it once the monitor has handled
// and deleted it, which tells the daemon the event is done. (The kit queues what a connection
// does not take at once and does not say how much; counting the events not done bounds it.)
// A monitor with kMaxEventsPendingPerMonitor events not done is dropped, and its subscription
// answered with kMonitorEnd saying why; so is one that has gone. One that asked for contents
// is dropped too when its events not done hold more than kMaxBodyBytesPendingPerMonitor: the
// sizes are kept in the order sent, and each answer takes the oldest (a monitor handles its
// events in the order they came, so this is off at most by the few sent at the same moment).
//
// Thread-safe: subscriptions come on the application thread, and the answers to events; the
// events themselves from every forwarding loop. No lock is held while anything is sent.
#ifndef KIVEL_DAEMON_MONITORS_H
#define KIVEL_DAEMON_MONITORS_H

#include <atomic>
#include <deque>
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
    // Whether any of them asked for contents: checked before a copy of a request is kept.
    bool AnyWantBodies() const { return fBodyCount.load(std::memory_order_relaxed) > 0; }
    size_t Count() const { return fCount.load(std::memory_order_relaxed); }

    // From any thread: sends `event` to every monitor; to those that asked for contents
    // `bodied` in its place, when given, which holds `bodiedBytes` of them.
    void Publish(BMessage* event, BMessage* bodied = nullptr, size_t bodiedBytes = 0);

    // Answers every subscription with kMonitorEnd and forgets them: the daemon stops.
    void EndAll();

private:
    struct Subscriber {
        team_id team = -1;
        BMessenger events;                      // where events go
        std::unique_ptr<BMessage> subscription; // answered once, by whoever sets `ended`
        std::atomic<bool> ended{false};
        std::atomic<size_t> pending{0};         // events sent and not done
        bool bodies = false;                    // it asked for contents
        std::mutex bodyMutex;                   // guards the two below
        std::deque<size_t> bodySizes;           // of the events not done, oldest first
        size_t bodyBytes = 0;                   // their sum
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
    // Sets the counts from the list about to replace the one there; with fMutex held.
    void Counted(const List& list);
    // One event with contents is done: the oldest not done.
    static void TakeOldestBody(Subscriber& subscriber);

    std::shared_ptr<spdlog::logger> fLog;
    Feed fFeed; // attached to the home looper at the first subscription

    // The subscribers, replaced whole on every change, so that sending goes over a copy of
    // the list taken under the lock and then sends without it.
    mutable std::mutex fMutex;
    std::shared_ptr<const List> fList;
    std::atomic<size_t> fCount{0};
    std::atomic<size_t> fBodyCount{0}; // of them, those that asked for contents
};

} // namespace kivel::relay

#endif
