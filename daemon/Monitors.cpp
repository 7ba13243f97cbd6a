/*
 * Keeps the list of monitors, sends them events and limits how much a slow one can leave waiting.
 * Publish raises a Subscriber's `pending` before it sends, and the reply, coming through fFeed to
 * Answered, lowers it. A published list is never changed in place: Subscribe and Drop build a new
 * one under fMutex and swap it in, while sending works on a Snapshot, which may therefore still
 * hold monitors already ended. A listed monitor is ended through Drop, where the `ended` flag lets
 * only one caller through.
 */
#include "Monitors.h"

#include <algorithm>
#include <unistd.h>

#include "Envelope.h"
#include "RelayProtocol.h"

namespace kivel::relay {

namespace {

// Events go out on the daemon's own connection to the monitor, which queues what cannot be
// written at once; the timeout only bounds a connection still being made.
constexpr bigtime_t kEventSendTimeout = 100000;

// How many monitors may watch at once; more are refused, each costing a send per request.
constexpr size_t kMaxMonitors = 64;

} // namespace

// fList starts as an empty list and not as null, so a Snapshot can be walked without a check.
Monitors::Monitors(std::shared_ptr<spdlog::logger> log)
    : fLog(std::move(log)), fFeed(*this), fList(std::make_shared<const List>())
{
}

Monitors::~Monitors()
{
    // With the list emptied first, an answer that arrives before the handler is removed finds no
    // monitor to work on.
    EndAll();
    if (BLooper* home = fFeed.Looper())
        home->RemoveHandler(&fFeed);
}

std::shared_ptr<const Monitors::List> Monitors::Snapshot() const
{
    std::lock_guard lock(fMutex);
    return fList;
}

bool Monitors::Subscribe(BMessage* subscription, const std::string& node, BLooper* home)
{
    auto subscriber = std::make_shared<Subscriber>();
    // From here the Subscriber owns the subscription, so the early returns below delete it.
    subscriber->subscription.reset(subscription);
    subscriber->events = subscription->ReturnAddress();
    subscriber->team = subscriber->events.Team();
    subscription->FindBool(kMonitorBodiesField, &subscriber->bodies);
    RelayFailure refusal;
    if (!subscriber->events.IsValid()) {
        refusal = {B_BAD_VALUE, "a monitor subscribes with a reply handler, to which the events go", kUndelivered};
    } else {
        // The answers to events tell their monitor by its team.
        std::shared_ptr<const List> list = Snapshot();
        if (list->size() >= kMaxMonitors)
            refusal = {kBusyStatus, "too many monitors watch already", kUndelivered};
        else if (std::any_of(list->begin(), list->end(), [&](const auto& s) { return s->team == subscriber->team; }))
            refusal = {kBusyStatus, "team " + std::to_string(subscriber->team) + " watches already", kUndelivered};
    }
    if (refusal.status != B_OK) {
        BMessage reply = MakeErrorReply(refusal);
        subscription->SendReply(&reply);
        return false;
    }
    if (fFeed.Looper() == nullptr)
        home->AddHandler(&fFeed);
    // The greeting goes out before the monitor is listed, so no event is sent ahead of it. It does
    // not name fFeed for replies, so its answer is not counted as one to an event.
    BMessage hello(kMonitorHello);
    hello.AddInt32(kEventTeamField, ::getpid());
    hello.AddString(kEventNodeField, node.c_str());
    if (subscriber->events.SendMessage(&hello, static_cast<BHandler*>(nullptr), kEventSendTimeout) != B_OK)
        return false; // gone already; dropping the subscription answers it B_NO_REPLY
    std::lock_guard lock(fMutex);
    // Copies fList as it is now, not the earlier snapshot: a Drop on another thread may have
    // replaced it since.
    auto list = std::make_shared<List>(*fList);
    list->push_back(std::move(subscriber));
    Counted(*list);
    fList = std::move(list);
    return true;
}

void Monitors::Counted(const List& list)
{
    // Relaxed order is enough because the counts guard no other data; the list itself is read
    // under fMutex.
    fCount.store(list.size(), std::memory_order_relaxed);
    fBodyCount.store(std::count_if(list.begin(), list.end(), [](const auto& s) { return s->bodies; }),
                     std::memory_order_relaxed);
}

void Monitors::Publish(BMessage* event, BMessage* bodied, size_t bodiedBytes)
{
    std::shared_ptr<const List> list = Snapshot();
    for (const std::shared_ptr<Subscriber>& subscriber : *list) {
        if (subscriber->ended.load(std::memory_order_relaxed))
            continue;
        // Counting before checking keeps several loops from passing the limit together. fetch_add
        // gives the value before it: with one place left, the first thread sees the limit less one
        // and goes on, while the next sees the limit itself, takes its count back and drops the
        // monitor.
        if (subscriber->pending.fetch_add(1, std::memory_order_relaxed) >= kMaxEventsPendingPerMonitor) {
            subscriber->pending.fetch_sub(1, std::memory_order_relaxed);
            Drop(subscriber, {kBusyStatus, "the monitor fell behind: " + std::to_string(kMaxEventsPendingPerMonitor)
                                               + " events sent to it were not taken yet"});
            continue;
        }
        // Every event it is sent is counted, with contents or not, so that the answers stay
        // in step with the sizes.
        bool withBodies = subscriber->bodies && bodied != nullptr;
        size_t bytes = withBodies ? bodiedBytes : 0;
        if (subscriber->bodies) {
            std::unique_lock lock(subscriber->bodyMutex);
            if (subscriber->bodyBytes + bytes > kMaxBodyBytesPendingPerMonitor) {
                // Drop takes fMutex and sends a reply, so bodyMutex is released first.
                lock.unlock();
                subscriber->pending.fetch_sub(1, std::memory_order_relaxed);
                Drop(subscriber, {kBusyStatus, "the monitor fell behind: the events sent to it and not taken yet "
                                               "hold more than " + std::to_string(kMaxBodyBytesPendingPerMonitor)
                                               + " bytes of contents"});
                continue;
            }
            // Recorded before the send, since the answer may be handled on another thread before
            // SendMessage returns, and it needs a size to take.
            subscriber->bodySizes.push_back(bytes);
            subscriber->bodyBytes += bytes;
        }
        status_t status = subscriber->events.SendMessage(withBodies ? bodied : event, &fFeed, kEventSendTimeout);
        if (status != B_OK) {
            if (subscriber->bodies)
                TakeOldestBody(*subscriber);
            subscriber->pending.fetch_sub(1, std::memory_order_relaxed);
            Drop(subscriber, {status, std::string("cannot send to the monitor: ") + status_text(status)});
        }
    }
}

void Monitors::TakeOldestBody(Subscriber& subscriber)
{
    std::lock_guard lock(subscriber.bodyMutex);
    if (subscriber.bodySizes.empty())
        return;
    subscriber.bodyBytes -= subscriber.bodySizes.front();
    subscriber.bodySizes.pop_front();
}

void Monitors::Answered(BMessage* answer)
{
    if (!answer->IsReply()) {
        RefuseNonEnvelope(answer);
        return;
    }
    std::shared_ptr<const List> list = Snapshot();
    if (answer->what == B_NO_REPLY && answer->HasInt32(kLostConnectionField)) {
        // The kit tells that the connection went, not which monitor was at its end.
        for (const std::shared_ptr<Subscriber>& subscriber : *list) {
            if (!subscriber->events.IsValid())
                Drop(subscriber, {kServerGoneStatus, "the monitor went away"});
        }
        return;
    }
    team_id team = answer->ReturnAddress().Team();
    for (const std::shared_ptr<Subscriber>& subscriber : *list) {
        if (subscriber->team == team) {
            size_t pending = subscriber->pending.load(std::memory_order_relaxed);
            // Lowers the count by one but never below zero: subtracting at 0 would wrap the size_t
            // to its maximum, and the next Publish would drop the monitor. A failed exchange
            // reloads `pending`, so the test runs on the new value.
            while (pending > 0
                   && !subscriber->pending.compare_exchange_weak(pending, pending - 1, std::memory_order_relaxed)) {
            }
            if (subscriber->bodies)
                TakeOldestBody(*subscriber);
            return;
        }
    }
}

void Monitors::Drop(const std::shared_ptr<Subscriber>& subscriber, const RelayFailure& why)
{
    // exchange returns the old value, so when several threads drop the same monitor, one goes on
    // and the subscription is answered once.
    if (subscriber->ended.exchange(true))
        return;
    {
        std::lock_guard lock(fMutex);
        auto list = std::make_shared<List>();
        for (const std::shared_ptr<Subscriber>& other : *fList) {
            if (other != subscriber)
                list->push_back(other);
        }
        Counted(*list);
        fList = std::move(list);
    }
    // fMutex is released by now, so a slow reply does not hold up a Publish that needs the list.
    BMessage end(kMonitorEnd);
    end.AddInt32(kEventStatusField, why.status);
    end.AddString(kEventReasonField, why.reason.c_str());
    subscriber->subscription->SendReply(&end);
    if (why.status != kStoppingStatus)
        fLog->warn("dropped a monitor (team {}): {}", subscriber->team, why.reason);
}

void Monitors::EndAll()
{
    // Drop replaces fList on the way; the snapshot keeps the list being walked, and its
    // Subscribers, alive.
    std::shared_ptr<const List> list = Snapshot();
    for (const std::shared_ptr<Subscriber>& subscriber : *list)
        Drop(subscriber, StoppingFailure());
}

} // namespace kivel::relay
