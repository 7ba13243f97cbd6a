#include "loop/LooperCore.h"

#include <cerrno>
#include <mutex>
#include <poll.h>
#include <unistd.h>
#include <unordered_map>

#include "Message.h"
#include "message/MessageData.h"
#include "message/MessengerAddress.h"
#include "roster/Registration.h"
#include "loop/ReplyRoute.h"
#include "WaitPolicy.h"
#include "loop/HandlerTables.h"

namespace kivel::platform {

namespace {

// Addresses that tell the loop's own descriptors apart from connections in poller events.
char gListenTag;
char gSignalTag;

// Queued items dispatched before the loop looks at its sockets again, and socket events taken
// at once: neither side starves the other.
constexpr int kDispatchBatch = 64;
constexpr int kEventBatch = 64;

} // namespace

namespace {

struct LooperTable {
    std::mutex mutex;
    port_id nextPort = 1;
    std::unordered_map<port_id, std::shared_ptr<LooperCore>> loopers;
};

LooperTable& TheLooperTable()
{
    static LooperTable* table = new LooperTable; // never destroyed: loopers may outlive static teardown
    return *table;
}

} // namespace

port_id RegisterLooper(const std::shared_ptr<LooperCore>& core)
{
    LooperTable& t = TheLooperTable();
    std::lock_guard lock(t.mutex);
    port_id port = t.nextPort++;
    t.loopers[port] = core;
    return port;
}

void UnregisterLooper(port_id port)
{
    std::shared_ptr<LooperCore> gone;
    LooperTable& t = TheLooperTable();
    std::lock_guard lock(t.mutex);
    auto found = t.loopers.find(port);
    if (found != t.loopers.end()) {
        gone = std::move(found->second); // released after the lock, below
        t.loopers.erase(found);
    }
}

std::shared_ptr<LooperCore> LooperForPort(port_id port)
{
    LooperTable& t = TheLooperTable();
    std::lock_guard lock(t.mutex);
    auto found = t.loopers.find(port);
    return found == t.loopers.end() ? nullptr : found->second;
}

std::shared_ptr<LooperCore> LooperForThread(thread_id thread)
{
    LooperTable& t = TheLooperTable();
    std::lock_guard lock(t.mutex);
    for (auto& [port, core] : t.loopers) {
        if (core->Thread() == thread)
            return core;
    }
    return nullptr;
}

// A dispatch in the loop's own thread waits for an answer on one of the loop's connections:
// nobody else reads it, so the wait does, routing what else comes as the loop would, except
// that messages for this looper are queued rather than dispatched inside the dispatch.
class LooperCore::OwnConnectionPump final : public ReplyWaiter::Pump {
public:
    OwnConnectionPump(LooperCore& core, std::shared_ptr<Entry> entry)
        : fCore(core), fEntry(std::move(entry))
    {
    }

    status_t Turn(bigtime_t deadline) override
    {
        Entry& entry = *fEntry;
        if (entry.closed)
            return B_BAD_PORT_ID; // its waiters were told why
        if (entry.stalled) {
            // The queue the next message goes to may be this looper's own, which nothing empties
            // while this dispatch waits: then the wait ends at its deadline.
            return fCore.RetryParked(entry) ? B_OK : fCore.WaitForRoom(deadline);
        }
        if (fCore.ServeFrames(fEntry, Mode::kQueue) > 0 || entry.closed || entry.stalled)
            return B_OK;
        Connection& connection = *entry.connection;
        if (status_t status = connection.WaitReadable(deadline, 0); status != B_OK)
            return status;
        if (connection.ReadAvailable() != B_OK)
            entry.ended = true;
        fCore.NoteMidFrame(entry);
        return B_OK;
    }

private:
    LooperCore& fCore;
    std::shared_ptr<Entry> fEntry;
};

LooperCore::LooperCore(BLooper* owner, int32 capacity)
    : fOwner(owner),
      fQueue(capacity > 0 ? capacity : B_LOOPER_PORT_DEFAULT_CAPACITY, fPoller),
      fLoopSpin(WaitPolicy::LoopPollWindow())
{
    fLoopSpins.store(fLoopSpin.Window() > 0, std::memory_order_relaxed);
}

LooperCore::~LooperCore() = default;

status_t LooperCore::Init()
{
    if (status_t status = fPoller.Init(); status != B_OK)
        return status;
    fPort = RegisterLooper(shared_from_this());
    return B_OK;
}

namespace {

thread_local std::weak_ptr<LooperCore> tRunsLoopOf;

} // namespace

void LooperCore::SetThread(thread_id thread)
{
    fThread.store(thread, std::memory_order_release);
    if (thread == CurrentThread())
        tRunsLoopOf = weak_from_this();
}

bool LooperCore::OnLoopThread()
{
    std::shared_ptr<LooperCore> core = tRunsLoopOf.lock();
    return core && !core->fDetached.load(std::memory_order_acquire) && core->Thread() == CurrentThread();
}

bool LooperCore::IsLoopThread() const
{
    return Thread() == CurrentThread();
}

status_t LooperCore::Post(std::unique_ptr<BMessage> message, int32 token, bigtime_t deadline)
{
    return fQueue.Post(std::move(message), token, deadline);
}

bool LooperCore::Lock()
{
    if (fDetached.load(std::memory_order_acquire))
        return false;
    fLock.Lock();
    return true;
}

status_t LooperCore::LockWithTimeout(bigtime_t timeout)
{
    if (fDetached.load(std::memory_order_acquire))
        return B_BAD_VALUE;
    return fLock.LockWithTimeout(timeout);
}

// The loop. Each turn, in this order:
//   1. dispatch what was posted, a batch at most, so that the sockets get their turn;
//   2. give room that came in other loopers' queues to the connections it stalled;
//   3. listen again if a shortage of descriptors made the listening socket rest;
//   4. drop the peers that stopped in the middle of a frame, and release the connections
//      closed so far, which nothing points at any more;
//   5. take work another thread did for the looper (WorkDoneElsewhere) as its own last work;
//   6. choose the wait (WaitTimeout): none while there is work or during the poll the wait
//      policy gives the gap after some, else until something comes, the listener's rest ends
//      or a peer that is mid-frame is due to be dropped;
//   7. before a sleep, arm every connection's ring to wake the loop, on its futex when the
//      loop sleeps on futexes, else by a doorbell (bytes that came meanwhile cancel the sleep);
//   8. wait: asleep on the rings' futexes and the bell, or in epoll; while polling, the
//      sockets are looked at only every few turns; then disarm the rings;
//   9. handle what the sockets brought: new connections, a quit signal, frames, room to write;
//  10. serve the rings: read and route the frames every readable ring holds.
void LooperCore::RunLoop()
{
    SetThread(CurrentThread());
    epoll_event events[kEventBatch];
    while (!QuitRequested()) {
        DispatchQueued();
        if (QuitRequested())
            break;
        // Each flag is looked at before it is taken: a loop that polls turns here many times.
        if (fRoomAvailable.load(std::memory_order_relaxed) && fRoomAvailable.exchange(false, std::memory_order_acq_rel))
            ResumeStalled();
        bigtime_t now = system_time();
        fListener.WakeIfRested(now);
        if ((fBudgetGranted.load(std::memory_order_relaxed) && fBudgetGranted.exchange(false, std::memory_order_acq_rel))
            || now >= fNextMidFrameCheck)
            DropStalledMidFrame(now);
        // Nothing points at the connections closed so far any more (the events to come name
        // only those in the set now): they go before the loop sleeps, not when it next wakes.
        fClosed.clear();

        // Looked at before it is taken: the loop turns here many times while it polls.
        if (fWorkDoneElsewhereAt.load(std::memory_order_relaxed) != 0) {
            bigtime_t at = fWorkDoneElsewhereAt.exchange(0, std::memory_order_acq_rel);
            if (at > fLastActivity) {
                // The gap open until then was no wait for a message: it is not counted.
                fGapOpen = false;
                fLastActivity = at;
            }
        }
        if (fConnections.Version() != fEntriesVersion) {
            fEntriesVersion = fConnections.Version();
            fEntries = fConnections.Entries();
        }
        int timeout = WaitTimeout(now);
        // Every connection asks to be woken before a sleep, whatever the loop knew of rings so
        // far: one it has not read yet may be one.
        bool armed = timeout != 0;
        bool onFutexes = armed && MaySleepOnFutexes();
        if (armed && !ArmRings(onFutexes))
            timeout = 0;
        // While it polls, the loop looks at its rings every turn and at its sockets every few:
        // a look at memory costs nothing, a look at the sockets a system call.
        int count = 0;
        if (timeout != 0 && onFutexes)
            count = fPoller.SleepOnFutexes(fSleepWatches, timeout, events, kEventBatch);
        else if (timeout != 0 || !fHasRings || SocketsDue(now))
            count = fPoller.Wait(events, kEventBatch, timeout);
        if (armed)
            DisarmRings();
        fQueue.Woke();
        if (count > 0)
            EndGap(system_time());

        FrameTap* tap = fTap;
        if (tap != nullptr)
            tap->TurnBegins();
        for (int i = 0; i < count && !QuitRequested(); ++i)
            HandleEvent(events[i]);
        int served = QuitRequested() ? 0 : ServeRings();
        if (tap != nullptr)
            tap->TurnEnds();
        if (count > 0 || served > 0) {
            bigtime_t done = system_time();
            if (count == 0)
                EndGap(done);
            fLastActivity = done; // the spin counts from the end of the work
        }
    }
}

bool LooperCore::RingReadable(const Entry& entry) const
{
    return !entry.closed && !entry.stalled && !entry.connection->WaitingForBudget()
           && entry.connection->RingReadable();
}

bool LooperCore::SocketsDue(bigtime_t now)
{
    if (++fSpinTurns % WaitPolicy::kRingTurnsPerSocketLook != 0)
        return false;
    // Through rings alone, and with no output waiting for the doorbell that says there is room,
    // the sockets bring only what can wait a little (a peer's end, a new connection, a signal):
    // a look at them is a system call, which a message that comes meanwhile waits behind.
    if (fOnlyRings && fConnections.AwaitingRoom() == 0 && now < fNextSocketLook)
        return false;
    fNextSocketLook = now + WaitPolicy::kRingsOnlySocketLookGap;
    return true;
}

int LooperCore::ServeRings()
{
    int served = 0;
    bool hasRings = false;
    bool onlyRings = true;
    for (const std::shared_ptr<Entry>& entry : fEntries) {
        if (!entry->connection->UsesRing()) {
            onlyRings = false;
            continue;
        }
        hasRings = true;
        if (RingReadable(*entry)) {
            ReadFrom(entry);
            ++served;
        }
        if (QuitRequested())
            break;
    }
    fHasRings = hasRings;
    fOnlyRings = onlyRings;
    return served;
}

bool LooperCore::MaySleepOnFutexes()
{
    int rings = 0;
    bool overSocket = false;
    for (const std::shared_ptr<Entry>& entry : fEntries) {
        if (entry->closed || entry->stalled || entry->connection->WaitingForBudget())
            continue;
        overSocket = overSocket || entry->connection->UsesSocket();
        if (entry->connection->UsesRing())
            ++rings;
    }
    return WaitPolicy::LoopSleepsOnFutexes(rings, overSocket, Poller::kMaxSleepWatches)
           && fPoller.FutexSleepAvailable();
}

bool LooperCore::ArmRings(bool onFutexes)
{
    fSleepWatches.clear();
    SharedRing::Sleep how = onFutexes ? SharedRing::Sleep::kOnFutex : SharedRing::Sleep::kOnSocket;
    for (const std::shared_ptr<Entry>& entry : fEntries) {
        Connection& connection = *entry->connection;
        if (entry->closed || entry->stalled || connection.WaitingForBudget())
            continue;
        if (!connection.PrepareToSleep(how)) {
            DisarmRings();
            return false;
        }
        if (onFutexes && connection.UsesRing())
            fSleepWatches.push_back(connection.SleepWatch());
    }
    return true;
}

void LooperCore::DisarmRings()
{
    for (const std::shared_ptr<Entry>& entry : fEntries)
        entry->connection->Woke();
}

void LooperCore::EndGap(bigtime_t now)
{
    if (!fGapOpen)
        return;
    fGapOpen = false;
    fLoopSpin.Ended(now - fLastActivity);
    fLoopSpins.store(fLoopSpin.Window() > 0 && fLoopSpin.Spinning(), std::memory_order_relaxed);
}

int LooperCore::WaitTimeout(bigtime_t now)
{
    if (fRoomAvailable.load(std::memory_order_acquire))
        return 0;
    // The loop has run out of work: how long it polls before it sleeps is decided once, as
    // the gap to the next message begins.
    if (!fGapOpen) {
        fGapOpen = true;
        fGapSpin = WaitPolicy::LoopGapPoll(fLoopSpin);
    }
    // The turn's own time: a clock read is a good part of what a polling turn costs.
    if (now - fLastActivity < fGapSpin)
        return 0;
    if (!fQueue.PrepareToSleep() || QuitRequested()) {
        fQueue.Woke();
        return 0;
    }
    bigtime_t until = std::min(fListener.RestsUntil(), fNextMidFrameCheck);
    if (fBudgetGranted.load(std::memory_order_acquire))
        until = 0;
    // PollTimeoutUntil rounds down: the check would come a little early and sleep again.
    return until == B_INFINITE_TIMEOUT ? -1 : sys::PollTimeoutUntil(until + 999);
}

void LooperCore::DropStalledMidFrame(bigtime_t now)
{
    std::vector<std::shared_ptr<Entry>> stalled;
    fNextMidFrameCheck = fConnections.StalledMidFrame(now, &stalled);
    for (const std::shared_ptr<Entry>& entry : stalled)
        Close(entry, B_TIMED_OUT);
}

void LooperCore::NoteMidFrame(const Entry& entry)
{
    bigtime_t since = entry.connection->MidFrameSince();
    if (since != 0)
        fNextMidFrameCheck = std::min(fNextMidFrameCheck, std::max(since, entry.resumedAt) + MidFrameLimit() + 1);
}

void LooperCore::WorkDoneElsewhere()
{
    fWorkDoneElsewhereAt.store(system_time(), std::memory_order_release);
    // A loop that sleeps through its gaps is left asleep; the time its next message took from
    // now is still what tells it when polling would pay again. So is one on a machine with no
    // CPU to spare, whose short poll would mostly end before what comes back.
    if (WaitPolicy::WakesToPollAfterWork(fLoopSpins.load(std::memory_order_relaxed)))
        fPoller.Wake();
}

void LooperCore::RequestQuit()
{
    fQuitting.store(true, std::memory_order_release);
    fPoller.Wake();
}

void LooperCore::DispatchQueued()
{
    LooperQueue::Item item;
    for (int dispatched = 0; dispatched < kDispatchBatch && fQueue.Take(&item); ++dispatched) {
        DispatchItem(item);
        if (QuitRequested())
            return;
    }
}

void LooperCore::DispatchItem(LooperQueue::Item& item)
{
    switch (item.kind) {
    case LooperQueue::Item::Kind::kMessage:
        Dispatch(std::move(item.message), item.token);
        break;
    case LooperQueue::Item::Kind::kLostReplies:
        // Each handler that waits for an answer on a lost connection learns that none will
        // come: a B_NO_REPLY that says, in "be:error", why.
        for (const LostReply& lost : item.lost) {
            auto notice = std::make_unique<BMessage>(B_NO_REPLY);
            notice->AddInt32("be:error", lost.why);
            MarkDeliveredLocally(notice.get(), nullptr, true, -1, -1);
            Dispatch(std::move(notice), lost.token);
        }
        break;
    case LooperQueue::Item::Kind::kQuitSignal: {
        auto quit = std::make_unique<BMessage>(B_QUIT_REQUESTED);
        MarkDeliveredLocally(quit.get(), nullptr, false, -1, -1);
        Dispatch(std::move(quit), kPreferredHandlerToken);
        break;
    }
    }
}

void LooperCore::Dispatch(std::unique_ptr<BMessage> message, int32 token)
{
    // The gap ends before this becomes the last work: it is measured from the work before.
    bigtime_t now = system_time();
    EndGap(now);
    fLastActivity = now;
    BLooper* owner = Owner();
    if (owner == nullptr)
        return;
    // The handler is looked up with the looper locked: only then can it not be moved to
    // another looper or removed between the check and the dispatch.
    fLock.Lock();
    BHandler* handler;
    if (token == kPreferredHandlerToken) {
        handler = owner->PreferredHandler();
        if (handler == nullptr)
            handler = owner;
    } else {
        handler = HandlerForToken(token);
        if (handler == nullptr || handler->Looper() != owner) {
            fLock.Unlock();
            return; // its handler is gone: the message is dropped (and answers B_NO_REPLY)
        }
    }
    BMessage* previous = fCurrentMessage;
    fCurrentMessage = message.get();
    owner->DispatchMessage(message.get(), handler);
    if (fCurrentMessage != message.get())
        (void)message.release(); // detached: the handler owns it now
    fCurrentMessage = previous;
    fLock.Unlock();
}

void LooperCore::HandleEvent(const epoll_event& event)
{
    void* tag = event.data.ptr;
    if (tag == &gListenTag) {
        AcceptConnections();
        return;
    }
    if (tag == &gSignalTag) {
        uint64 value;
        size_t done;
        while (sys::Read(fSignalFd, &value, sizeof value, &done) == B_OK && done > 0) {
        }
        fQueue.PostQuitSignal();
        return;
    }
    std::shared_ptr<Entry> entry = ConnectionSet::FromEvent(tag);
    if (!entry || entry->closed)
        return; // closed earlier in this turn
    Connection& connection = *entry->connection;
    bool input = event.events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP);
    if (event.events & EPOLLOUT)
        FlushOutput(entry);
    // A connection waiting for frame budget reads nothing, whatever came: its hang-up too is
    // for when it reads again.
    if (input && !entry->closed && !entry->stalled && !connection.WaitingForBudget()) {
        ReadFrom(entry);
        // Through a ring, the event was a doorbell: taken now, after the frames went on their
        // way, or the next wait would return at once for it and cost the loop another turn.
        if (connection.UsesRing() && !entry->closed && !connection.TakeDoorbells())
            ReadFrom(entry); // the end of the stream: served once the ring is empty
    } else if (input && !entry->closed && connection.UsesRing()) {
        // Watched for its room alone: the doorbells are taken, or they would turn the loop.
        if (!connection.TakeDoorbells())
            connection.MarkBroken(); // nobody will take its output
        FlushOutput(entry);
    }
}

void LooperCore::ReadFrom(const std::shared_ptr<Entry>& entry)
{
    Connection& connection = *entry->connection;
    if (connection.ReadAvailable() != B_OK)
        entry->ended = true; // frames that came before the end are still served
    ServeFrames(entry, Mode::kDispatch);
    if (!entry->closed)
        NoteMidFrame(*entry);
}

void LooperCore::FlushOutput(const std::shared_ptr<Entry>& entry)
{
    Connection& connection = *entry->connection;
    // Drained, it turns the write interest off itself, under its output lock: a call from here
    // could come after a writer's turning it on again, and leave its output unwritten.
    bool drained;
    (void)connection.FlushPending(&drained);
    if (connection.Broken())
        Close(entry, B_BAD_PORT_ID);
}

int LooperCore::ServeFrames(const std::shared_ptr<Entry>& entry, Mode mode)
{
    Connection& connection = *entry->connection;
    int served = 0;
    FrameHeader header;
    const char* data;
    size_t size;
    status_t frameError = B_OK;
    // A dispatch may wait for an answer on this same connection and read it meanwhile (the
    // pump), even close it: so the entry is looked at again before each frame.
    while (!entry->closed && !entry->stalled && !QuitRequested()
           && connection.NextFrame(&header, &data, &size, &frameError)) {
        ++served;
        if (!RouteFrame(entry, header, data, size, mode))
            return served;
    }
    if (entry->closed || entry->stalled)
        return served; // the rest, its end included, waits for room
    if (frameError != B_OK)
        Close(entry, frameError);
    else if (entry->ended)
        Close(entry, B_BAD_PORT_ID);
    return served;
}

bool LooperCore::TapTakes(const std::shared_ptr<Connection>& connection, const FrameHeader& header,
                          const char* data, size_t size)
{
    // With the looper locked, as a handler runs: another thread may be using what the tap
    // uses with the looper locked meanwhile (the relay daemon's NATS readers do).
    fLock.Lock();
    bool taken = fTap->TakeFrame(connection, header, data, size);
    fLock.Unlock();
    return taken;
}

bool LooperCore::RouteFrame(const std::shared_ptr<Entry>& entry, const FrameHeader& header,
                            const char* data, size_t size, Mode mode)
{
    const std::shared_ptr<Connection>& connection = entry->connection;
    if (header.kind == FrameKind::kReply) {
        if (std::shared_ptr<ReplyWaiter> waiter = fConnections.TakeWaiter(*entry, header.inReplyTo)) {
            auto reply = std::make_unique<BMessage>();
            if (status_t status = ReceiveMessage(connection, header, data, size, reply.get()); status != B_OK) {
                waiter->Fail(status);
                Close(entry, status);
                return false;
            }
            waiter->Answer(std::move(reply));
            return true;
        }
        if (fTap != nullptr && TapTakes(connection, header, data, size))
            return true;
        fHandlerReplies.Take(connection.get(), header.inReplyTo);
    } else if (fTap != nullptr && header.targetToken == kPreferredHandlerToken
               && header.targetPort == fServedPort.load(std::memory_order_relaxed)
               && TapTakes(connection, header, data, size)) {
        return true;
    }
    auto message = std::make_unique<BMessage>();
    if (status_t status = ReceiveMessage(connection, header, data, size, message.get()); status != B_OK) {
        // Whatever sent this is no peer of ours: drop it and keep serving everyone else.
        Close(entry, status);
        return false;
    }
    int32 token = header.targetToken;
    bool ours = header.targetPort == fPort;
    if (!ours && header.targetPort == fServedPort.load(std::memory_order_acquire)
        && header.kind == FrameKind::kMessage && token == kPreferredHandlerToken
        && message->what == fServedCommand.load(std::memory_order_acquire)) {
        ours = true; // the application handed this kind of message to the looper that reads it
    }
    if (ours) {
        if (mode == Mode::kDispatch)
            Dispatch(std::move(message), token);
        else
            Offer(*entry, SharedQueue(), std::move(message), token);
        return true;
    }
    if (std::shared_ptr<LooperCore> target = LooperForPort(header.targetPort))
        Offer(*entry, target->SharedQueue(), std::move(message), token);
    // else: no such looper; the message is deleted here and answers B_NO_REPLY
    return true;
}

void LooperCore::Offer(Entry& entry, const std::shared_ptr<LooperQueue>& queue,
                       std::unique_ptr<BMessage> message, int32 token)
{
    if (queue->Offer(message, token, weak_from_this()) != B_WOULD_BLOCK)
        return; // queued, or its looper is gone and it is deleted (answering B_NO_REPLY)
    entry.parked = std::move(message);
    entry.parkedToken = token;
    entry.parkedFor = queue;
    fConnections.Stall(entry);
}

bool LooperCore::RetryParked(Entry& entry)
{
    std::shared_ptr<LooperQueue> queue = entry.parkedFor.lock();
    if (queue && queue->Offer(entry.parked, entry.parkedToken, weak_from_this()) == B_WOULD_BLOCK)
        return false; // still full: told again when there is room
    entry.parked.reset(); // its looper went meanwhile: deleted, it answers B_NO_REPLY
    entry.parkedFor.reset();
    entry.resumedAt = system_time(); // its peer's time mid-frame counts again from now
    fConnections.Resume(entry);
    NoteMidFrame(entry);
    return true;
}

void LooperCore::ResumeStalled()
{
    for (const std::shared_ptr<Entry>& entry : fConnections.Stalled()) {
        if (!entry->closed && RetryParked(*entry)) {
            ServeFrames(entry, Mode::kDispatch); // what it still holds, and its end if it came
            if (!entry->closed)
                NoteMidFrame(*entry);
        }
    }
}

void LooperCore::RoomAvailable()
{
    fRoomAvailable.store(true, std::memory_order_release);
    fPoller.Wake();
}

status_t LooperCore::WaitForRoom(bigtime_t deadline)
{
    for (;;) {
        if (fRoomAvailable.load(std::memory_order_acquire))
            return B_OK; // left set: the loop retries its other stalled connections too
        pollfd item{fPoller.WakeFd(), POLLIN, 0};
        int ready = 0;
        status_t status = sys::Poll(&item, 1, deadline, &ready);
        if (status == B_TIMED_OUT)
            return B_TIMED_OUT;
        if (status == B_OK && ready > 0)
            fPoller.ConsumeWake();
    }
}

void LooperCore::Close(const std::shared_ptr<Entry>& entry, status_t why)
{
    if (entry->closed)
        return;
    entry->closed = true;
    std::shared_ptr<Entry> removed = fConnections.Remove(entry->connection.get());
    Connection& connection = *entry->connection;
    connection.MarkBroken();
    // Others may hold the connection a while yet (a message's reply route): what it read and
    // will never serve, and its frame budget, are given back now.
    connection.DiscardInput();
    if (!removed)
        return; // the set was closed: the looper is going
    if (fTap != nullptr) {
        // Locked for the same reason as TapTakes.
        fLock.Lock();
        fTap->ConnectionClosed(&connection);
        fLock.Unlock();
    }
    // Out of the set, nobody else touches its waiters.
    for (auto& [serial, waiter] : removed->waiters)
        waiter->Fail(why);
    removed->waiters.clear();
    std::unordered_map<port_id, std::vector<LostReply>> lost;
    for (auto& [serial, pending] : fHandlerReplies.TakeAll(&connection))
        lost[pending.port].push_back(LostReply{pending.token, why});
    for (auto& [port, replies] : lost) {
        if (std::shared_ptr<LooperCore> target = LooperForPort(port))
            target->fQueue.PostLostReplies(replies);
    }
    fClosed.push_back(std::move(removed));
}

status_t LooperCore::Listen(const std::string& socketPath)
{
    return fListener.Listen(socketPath, fPoller, &gListenTag);
}

status_t LooperCore::AdoptListener(sys::UniqueFd socket)
{
    return fListener.Adopt(std::move(socket));
}

void LooperCore::WatchSignals(int eventFd)
{
    fSignalFd = eventFd;
    fPoller.Watch(eventFd, &gSignalTag, EPOLLIN);
}

void LooperCore::AcceptConnections()
{
    fListener.AcceptAll([this](std::shared_ptr<Connection> connection, AcceptedSlot slot) {
        // Each connection stays with one looper, so its messages keep their order.
        LooperCore* reader = fConnectionLoopers.empty()
                                 ? this
                                 : fConnectionLoopers[fNextConnectionLooper++ % fConnectionLoopers.size()].get();
        connection->SetOwner(reader->shared_from_this());
        // A reader that is going refuses it, and it closes here.
        (void)reader->fConnections.Add(std::move(connection), std::move(slot));
    });
}

void LooperCore::SetConnectionLoopers(std::vector<std::shared_ptr<LooperCore>> loopers)
{
    fConnectionLoopers = std::move(loopers);
}

void LooperCore::ServeForApplication(port_id applicationPort, uint32 command)
{
    fServedCommand.store(command, std::memory_order_release);
    fServedPort.store(applicationPort, std::memory_order_release);
}

status_t LooperCore::ConnectionTo(team_id team, uint64 instance, bigtime_t sendDeadline,
                                  std::shared_ptr<Connection>* out)
{
    if (fDetached.load(std::memory_order_acquire))
        return B_BAD_PORT_ID;
    if (std::shared_ptr<Connection> known = fConnections.Outgoing(team, instance)) {
        *out = std::move(known);
        return B_OK;
    }
    std::shared_ptr<Connection> connection;
    // A send on a looper's connection does not wait for its answer, so a loop thread that
    // makes one must not wait for the connect either: it serves everyone else meanwhile. It
    // makes one attempt, which a listener that does not accept (a stopped server, its backlog
    // full) refuses at once with B_WOULD_BLOCK.
    bool onLoopThread = OnLoopThread();
    bigtime_t connectDeadline = onLoopThread ? system_time() : sendDeadline;
    if (status_t status = ConnectToTeam(team, instance, Connection::Use::kLooper, &connection,
                                        connectDeadline);
        status != B_OK)
        return status;
    connection->SetOwner(shared_from_this());
    if (status_t status = fConnections.Add(connection, AcceptedSlot()); status != B_OK)
        return status;
    fConnections.SetOutgoing(team, connection);
    *out = std::move(connection);
    return B_OK;
}

void LooperCore::WantWritable(Connection* connection, bool writable)
{
    fConnections.SetWritable(connection, writable);
}

void LooperCore::WantReadable(Connection* connection, bool readable)
{
    // With the budget's lock held: the interest, a flag and a wake-up, nothing more.
    fConnections.SetReadable(connection, readable);
    if (readable) {
        // Its peer's time mid-frame runs from now, even if nothing more comes to read.
        fBudgetGranted.store(true, std::memory_order_release);
        fPoller.Wake();
    }
}

status_t LooperCore::ExpectReply(const std::shared_ptr<Connection>& connection, uint64 serial,
                                 std::shared_ptr<ReplyWaiter> waiter)
{
    return fConnections.ExpectReply(connection.get(), serial, std::move(waiter));
}

void LooperCore::ForgetReply(Connection* connection, uint64 serial)
{
    fConnections.ForgetReply(connection, serial);
}

status_t LooperCore::AwaitReply(const std::shared_ptr<Connection>& connection, uint64 serial,
                                ReplyWaiter& waiter, bigtime_t deadline, BMessage* into)
{
    status_t status;
    std::shared_ptr<Entry> entry = IsLoopThread() ? fConnections.Find(connection.get()) : nullptr;
    if (entry) {
        OwnConnectionPump pump(*this, entry);
        status = waiter.Wait(deadline, into, &pump);
        // The dispatch that waited goes on, and the loop may not read the connection again for
        // a while: a large answer's buffer is not kept that long.
        if (!entry->closed)
            connection->ReleaseTakenFrame();
    } else {
        status = waiter.Wait(deadline, into);
    }
    if (status != B_OK)
        ForgetReply(connection.get(), serial);
    return status;
}

void LooperCore::MarkFinished()
{
    std::lock_guard lock(fFinishMutex);
    fFinished = true;
    fFinishedCondition.notify_all();
}

void LooperCore::WaitFinished()
{
    std::unique_lock lock(fFinishMutex);
    fFinishedCondition.wait(lock, [this] { return fFinished; });
}

void LooperCore::Detach()
{
    fOwner.store(nullptr, std::memory_order_release);
    fDetached.store(true, std::memory_order_release);
    fQueue.Close(); // each unanswered message answers B_NO_REPLY as it goes
    UnregisterLooper(fPort);
    for (const std::shared_ptr<Entry>& entry : fConnections.Close()) {
        entry->closed = true;
        entry->connection->MarkBroken();
        entry->connection->DiscardInput(); // the loop is over: nobody reads it any more
        for (auto& [serial, waiter] : entry->waiters)
            waiter->Fail(B_BAD_PORT_ID);
        entry->waiters.clear();
    }
    fListener.Close();
}

} // namespace kivel::platform
