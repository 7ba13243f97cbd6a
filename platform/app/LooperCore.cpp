/*
 * Runs one looper's message loop over a mutex-guarded queue and an epoll set of sockets, a wake
 * eventfd and a signal eventfd. Other threads add work through Post. The loop thread alternates
 * between DispatchQueued and WaitForWork, and frames read from a connection go to a waiter, to a
 * handler here or to another looper's queue. Init must succeed before anything is listened on,
 * watched or connected, since those steps use the epoll descriptor it makes. Detach cuts the core
 * off from its owner, after which Post and Lock refuse, while shared pointers may keep the core
 * itself alive.
 */
#include "LooperCore.h"

#include <cerrno>
#include <cstdlib>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Message.h"
#include "MessageData.h"
#include "MessengerAccess.h"
#include "Registration.h"
#include "ReplyRoute.h"
#include "Tokens.h"

namespace kivel::platform {

namespace {

// Addresses that tell the loop's own descriptors apart from connections in epoll events.
char gWakeTag;
char gListenTag;
char gSignalTag;

// Messages dispatched from the queue before the loop looks at its sockets again.
constexpr int kDispatchBatch = 64;

// An unset or empty variable gives the fallback; other values are clamped to 0..10000, so "-5"
// becomes 0 and "20000" becomes 10000. Text that does not start with a number parses as 0, which
// turns polling off rather than choosing the fallback.
bigtime_t MicrosFromEnvironment(const char* name, bigtime_t fallback)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return fallback;
    long long parsed = std::atoll(value);
    return parsed < 0 ? 0 : (parsed > 10000 ? 10000 : parsed);
}

} // namespace

bigtime_t LoopSpinMicros()
{
    // Measured: polling this long after a message, before sleeping, keeps the loop awake
    // across the gap of a synchronous exchange, and costs nothing while idle.
    static const bigtime_t spin = MicrosFromEnvironment("KIVEL_LOOP_SPIN_US", 20);
    // The static is initialised once, on the first call, so a later change to the environment has
    // no effect on a running process.
    return spin;
}

LooperCore::LooperCore(BLooper* owner, int32 capacity)
    : fOwner(owner), fCapacity(capacity > 0 ? capacity : B_LOOPER_PORT_DEFAULT_CAPACITY)
{
}

LooperCore::~LooperCore() = default;

// Separate from the constructor because shared_from_this needs a shared_ptr that already owns the
// core. Registration comes last, so that a looper found through its port can already be woken.
status_t LooperCore::Init()
{
    fEpoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
    fWake.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!fEpoll.Valid() || !fWake.Valid())
        return status_from_errno(errno);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &gWakeTag;
    if (::epoll_ctl(fEpoll.Get(), EPOLL_CTL_ADD, fWake.Get(), &event) != 0)
        return status_from_errno(errno);
    fPort = RegisterLooper(shared_from_this());
    return B_OK;
}

bool LooperCore::IsLoopThread() const
{
    return Thread() == CurrentThread();
}

// `deadline` is an absolute system_time value, not a duration. The message is taken over whatever
// the outcome: on an error status it is destroyed here. Callers on the loop's own thread pass
// obeyCapacity as false, since waiting there for space would wait on the very thread that empties
// the queue.
status_t LooperCore::Post(std::unique_ptr<BMessage> message, int32 token, bigtime_t deadline,
                          bool obeyCapacity)
{
    {
        std::unique_lock lock(fQueueMutex);
        if (fDetached.load(std::memory_order_acquire))
            return B_BAD_PORT_ID;
        // The size is tested again after each wait, because another poster may have taken the
        // freed slot first. A deadline already past returns B_WOULD_BLOCK without waiting.
        while (obeyCapacity && fQueue.size() >= static_cast<size_t>(fCapacity)) {
            if (deadline == B_INFINITE_TIMEOUT) {
                fQueueSpace.wait(lock);
            } else {
                bigtime_t left = deadline - system_time();
                if (left <= 0)
                    return B_WOULD_BLOCK;
                fQueueSpace.wait_for(lock, std::chrono::microseconds(left));
            }
            // The wait gave up the mutex, so Detach may have run meanwhile; queueing now would
            // leave a message nobody dispatches.
            if (fDetached.load(std::memory_order_acquire))
                return B_BAD_PORT_ID;
        }
        fQueue.push_back({std::move(message), token});
        fQueueLength.fetch_add(1, std::memory_order_seq_cst);
    }
    // Pairs with WaitForWork: this side raises the length and then reads fSleeping, the loop sets
    // fSleeping and then reads the length. Sequential consistency on all four guarantees that at
    // least one side sees the other, so the eventfd write can be skipped while the loop is awake.
    if (fSleeping.load(std::memory_order_seq_cst))
        WakeLoop();
    return B_OK;
}

size_t LooperCore::QueueLength() const
{
    return fQueueLength.load(std::memory_order_acquire);
}

bool LooperCore::Lock()
{
    if (fDetached.load(std::memory_order_acquire))
        return false;
    fLock.lock();
    // fLockCount is not atomic: it is touched only by the thread that holds fLock. The owner is
    // recorded on the outermost lock alone, so nested calls just raise the count.
    if (fLockCount++ == 0)
        fLockOwner.store(CurrentThread(), std::memory_order_release);
    return true;
}

status_t LooperCore::LockWithTimeout(bigtime_t timeout)
{
    if (fDetached.load(std::memory_order_acquire))
        return B_BAD_VALUE;
    // An infinite timeout takes the plain lock instead of being turned into a duration; the comma
    // expression then yields true.
    bool locked = timeout == B_INFINITE_TIMEOUT ? (fLock.lock(), true)
                                                : fLock.try_lock_for(std::chrono::microseconds(timeout));
    if (!locked)
        return B_TIMED_OUT;
    if (fLockCount++ == 0)
        fLockOwner.store(CurrentThread(), std::memory_order_release);
    return B_OK;
}

void LooperCore::Unlock()
{
    if (fLockOwner.load(std::memory_order_acquire) != CurrentThread())
        return; // not ours to release
    // The owner is cleared while the mutex is still held. Done after the unlock, this store could
    // overwrite the id that the next holder had just written.
    if (--fLockCount == 0)
        fLockOwner.store(-1, std::memory_order_release);
    fLock.unlock();
}

bool LooperCore::IsLockedByCaller() const
{
    // Needs no lock: a thread's own id is stored and cleared here only by that thread, so the
    // comparison cannot change under the caller.
    return fLockOwner.load(std::memory_order_acquire) == CurrentThread();
}

thread_id LooperCore::LockingThread() const
{
    return fLockOwner.load(std::memory_order_acquire);
}

int32 LooperCore::CountLocks() const
{
    return IsLockedByCaller() ? fLockCount : 0;
}

// The loop, one turn at a time: first what was posted, then whatever the sockets have (and
// any signal), waiting for either when there is nothing to do.
void LooperCore::RunLoop()
{
    SetThread(CurrentThread());
    while (!fQuitting.load(std::memory_order_acquire)) {
        DispatchQueued();
        // A handler may have asked to quit during the batch; leaving here keeps the loop from
        // serving its sockets once more.
        if (fQuitting.load(std::memory_order_acquire))
            break;
        WaitForWork();
    }
}

void LooperCore::RequestQuit()
{
    // The flag is set before the wake, so the woken loop finds it. The wake is unconditional and
    // the eventfd stays readable until drained, so a loop just about to sleep returns at once.
    // Messages still queued are not dispatched.
    fQuitting.store(true, std::memory_order_release);
    WakeLoop();
}

void LooperCore::DispatchQueued()
{
    // With 100 messages waiting, one call dispatches 64 and leaves 36. The mutex is released
    // before each dispatch, so a handler can post to its own looper.
    for (int dispatched = 0; dispatched < kDispatchBatch; ++dispatched) {
        Queued item;
        {
            std::lock_guard lock(fQueueMutex);
            if (fQueue.empty())
                return;
            item = std::move(fQueue.front());
            fQueue.pop_front();
            fQueueLength.fetch_sub(1, std::memory_order_seq_cst);
        }
        fQueueSpace.notify_one();
        Dispatch(std::move(item.message), item.token);
        if (fQuitting.load(std::memory_order_acquire))
            return;
    }
}

void LooperCore::Dispatch(std::unique_ptr<BMessage> message, int32 token)
{
    fLastActivity = system_time();
    BLooper* owner = Owner();
    if (owner == nullptr)
        return;
    BHandler* handler;
    if (token == kPreferredHandlerToken) {
        handler = owner->PreferredHandler();
        if (handler == nullptr)
            handler = owner;
    } else {
        handler = HandlerForToken(token);
        // The handler may have moved to another looper since the message was posted, so being
        // alive is not enough: it must still belong to this one.
        if (handler == nullptr || handler->Looper() != owner)
            return; // its handler is gone: the message is dropped (and answers B_NO_REPLY)
    }
    Lock();
    BMessage* previous = fCurrentMessage;
    fCurrentMessage = message.get();
    owner->DispatchMessage(message.get(), handler);
    // A changed fCurrentMessage is how a handler's taking of the message is noticed. Without the
    // release, the unique_ptr would delete a message the handler still uses.
    if (fCurrentMessage != message.get())
        message.release(); // detached: the handler owns it now
    fCurrentMessage = previous;
    Unlock();
}

void LooperCore::WaitForWork()
{
    int timeout = -1;
    // With a spin of 20 and the last activity at 1000, a call at 1015 polls with timeout 0 and
    // returns at once, while a call at 1020 goes on to sleep without limit. A spin of 0 means no
    // polling.
    if (system_time() - fLastActivity < LoopSpinMicros()) {
        timeout = 0;
    } else {
        // Announce the sleep before the last look at the queue: a poster either sees it and
        // wakes us, or posted early enough for that look to find its message.
        fSleeping.store(true, std::memory_order_seq_cst);
        if (fQueueLength.load(std::memory_order_seq_cst) > 0
            || fQuitting.load(std::memory_order_acquire)) {
            fSleeping.store(false, std::memory_order_relaxed);
            return;
        }
    }
    epoll_event events[64];
    int count = ::epoll_wait(fEpoll.Get(), events, 64, timeout);
    fSleeping.store(false, std::memory_order_relaxed);
    bool active = false;
    for (int i = 0; i < count; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &gWakeTag) {
            uint64 value;
            // The descriptor is level-triggered, so it must be drained or the next wait would
            // return immediately. The first read resets the counter and the next one fails, which
            // ends the loop. A wake by itself does not count as activity; the dispatch that
            // follows does.
            while (::read(fWake.Get(), &value, sizeof value) > 0) {
            }
            continue;
        }
        active = true;
        if (tag == &gListenTag) {
            AcceptConnections();
        } else if (tag == &gSignalTag) {
            uint64 value;
            while (::read(fSignalFd, &value, sizeof value) > 0) {
            }
            // The signal becomes an ordinary message at the back of the queue: what was posted
            // earlier is handled first, and the owner's usual quit handling decides.
            auto quit = std::make_unique<BMessage>(B_QUIT_REQUESTED);
            MarkDeliveredLocally(quit.get(), nullptr, false, -1, -1);
            Post(std::move(quit), kPreferredHandlerToken, B_INFINITE_TIMEOUT, false);
        } else {
            auto* connection = static_cast<Connection*>(tag);
            if (events[i].events & EPOLLOUT) {
                bool drained = false;
                // Interest in writability is dropped as soon as nothing is pending, since a socket
                // with free buffer space would otherwise end every wait at once.
                if (connection->FlushPending(&drained) != B_OK)
                    CloseConnection(connection);
                else if (drained)
                    WantWritable(connection, false);
            }
            // If the flush above closed the connection, HandleReadable no longer finds the pointer
            // in the map and returns.
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP))
                HandleReadable(connection);
        }
        if (fQuitting.load(std::memory_order_acquire))
            break;
    }
    if (active)
        fLastActivity = system_time();
    CollectClosed();
}

void LooperCore::HandleReadable(Connection* raw)
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(fConnectionsMutex);
        auto found = fConnections.find(raw);
        if (found == fConnections.end())
            return; // closed earlier in this turn
        // This reference keeps the connection alive while its frames are dispatched, even if a
        // handler causes it to be closed.
        connection = found->second;
    }
    status_t readStatus = connection->ReadAvailable();
    FrameHeader header;
    const char* message;
    size_t size;
    status_t frameError = B_OK;
    // Frames that came before the end of the stream are still served.
    while (!fQuitting.load(std::memory_order_acquire)
           && connection->NextFrame(&header, &message, &size, &frameError)) {
        if (!HandleFrame(connection, header, message, size, true))
            return;
    }
    if (readStatus != B_OK || frameError != B_OK)
        CloseConnection(raw);
}

// Returns false only when the message could not be received, in which case the connection is
// already closed and the caller must stop reading it; a message for an unknown port still returns
// true. `now` dispatches within this call. PumpForReply passes false, so that unrelated messages
// are queued instead of running in the middle of a wait.
bool LooperCore::HandleFrame(const std::shared_ptr<Connection>& connection,
                             const FrameHeader& header, const char* data, size_t size, bool now)
{
    if (header.kind == FrameKind::kReply) {
        if (connection->OfferToWaiter(header, data, size))
            return true;
        // The answer has come, so its entry is removed; otherwise closing the connection later
        // would send the same handler a B_NO_REPLY as well.
        connection->TakePending(header.inReplyTo);
    }
    auto message = std::make_unique<BMessage>();
    if (ReceiveMessage(connection, header, data, size, message.get()) != B_OK) {
        // Whatever sent this is no peer of ours: drop it and keep serving everyone else.
        CloseConnection(connection.get());
        return false;
    }
    if (header.targetPort == fPort) {
        if (now)
            Dispatch(std::move(message), header.targetToken);
        else
            Post(std::move(message), header.targetToken, B_INFINITE_TIMEOUT, false);
        return true;
    }
    if (header.targetPort == fServedPort.load(std::memory_order_acquire) && header.kind == FrameKind::kMessage
        && header.targetToken == kPreferredHandlerToken
        && message->what == fServedCommand.load(std::memory_order_acquire)) {
        // The application handed this kind of message to the looper that reads it.
        if (now)
            Dispatch(std::move(message), kPreferredHandlerToken);
        else
            Post(std::move(message), kPreferredHandlerToken, B_INFINITE_TIMEOUT, false);
        return true;
    }
    // Capacity is not obeyed here, so a full queue in another looper cannot stall the reading of
    // this connection.
    if (std::shared_ptr<LooperCore> target = LooperForPort(header.targetPort))
        target->Post(std::move(message), header.targetToken, B_INFINITE_TIMEOUT, false);
    // else: no such looper; the message is deleted here and answers B_NO_REPLY
    return true;
}

status_t LooperCore::Listen(const std::string& socketPath)
{
    if (status_t status = sys::ListenUnix(socketPath, &fListen); status != B_OK)
        return status;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &gListenTag;
    if (::epoll_ctl(fEpoll.Get(), EPOLL_CTL_ADD, fListen.Get(), &event) != 0)
        return status_from_errno(errno);
    return B_OK;
}

void LooperCore::WatchSignals(int eventFd)
{
    // The descriptor is borrowed, not owned, and must be non-blocking: WaitForWork reads it until
    // a read fails.
    fSignalFd = eventFd;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &gSignalTag;
    ::epoll_ctl(fEpoll.Get(), EPOLL_CTL_ADD, eventFd, &event);
}

void LooperCore::AcceptConnections()
{
    // One event may stand for several waiting connections, so accepting goes on until the call
    // fails.
    for (;;) {
        int fd = ::accept4(fListen.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // EAGAIN: all taken; EMFILE and the like: try again on the next event
        }
        sys::UniqueFd owned(fd);
        pid_t pid;
        uid_t uid;
        if (sys::PeerCredentials(fd, &pid, &uid) != B_OK || uid != geteuid())
            continue; // another user's process: refused by closing
        uint64 instance = PeerInstance(fd, pid); // so that ReturnAddress names that very process
        auto connection = std::make_shared<Connection>(std::move(owned), pid, Connection::Use::kLooper,
                                                       instance);
        if (fConnectionLoopers.empty()) {
            AddConnection(connection);
        } else {
            // Each connection stays with one looper, so its messages keep their order.
            LooperCore* reader = fConnectionLoopers[fNextConnectionLooper++ % fConnectionLoopers.size()].get();
            reader->AddConnection(connection);
        }
    }
}

void LooperCore::SetConnectionLoopers(std::vector<std::shared_ptr<LooperCore>> loopers)
{
    // Replaced without a lock while AcceptConnections reads it on the loop's thread, so set it
    // before the loop runs. Connections accepted earlier stay where they are.
    fConnectionLoopers = std::move(loopers);
}

void LooperCore::ServeForApplication(port_id applicationPort, uint32 command)
{
    // The command is stored before the port, and HandleFrame reads them the other way round, so
    // whoever sees the new port also sees its command.
    fServedCommand.store(command, std::memory_order_release);
    fServedPort.store(applicationPort, std::memory_order_release);
}

void LooperCore::AddConnection(const std::shared_ptr<Connection>& connection)
{
    connection->SetOwner(shared_from_this());
    {
        std::lock_guard lock(fConnectionsMutex);
        // Entered in the map before epoll knows the descriptor: the loop may be another thread,
        // and an event that arrived first would find no entry.
        fConnections[connection.get()] = connection;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.ptr = connection.get();
    ::epoll_ctl(fEpoll.Get(), EPOLL_CTL_ADD, connection->Fd(), &event);
}

status_t LooperCore::ConnectionTo(team_id team, uint64 instance, std::shared_ptr<Connection>* out)
{
    {
        std::lock_guard lock(fConnectionsMutex);
        if (fDetached.load(std::memory_order_acquire))
            return B_BAD_PORT_ID;
        auto found = fOutgoing.find(team);
        // The instance is compared as well as the team, because a team id can be reused by a later
        // process.
        if (found != fOutgoing.end() && !found->second->Broken()
            && found->second->PeerInstance() == instance) {
            *out = found->second;
            return B_OK;
        }
    }
    std::shared_ptr<Connection> connection;
    // Connecting happens outside the mutex, so the loop is not held up by it. Two threads may
    // therefore both connect to one team; the later one is kept for reuse, and the other is still
    // served through fConnections.
    if (status_t status = ConnectToTeam(team, instance, Connection::Use::kLooper, &connection);
        status != B_OK)
        return status;
    AddConnection(connection);
    {
        std::lock_guard lock(fConnectionsMutex);
        fOutgoing[team] = connection;
    }
    *out = connection;
    return B_OK;
}

void LooperCore::WantWritable(Connection* connection, bool writable)
{
    epoll_event event{};
    // EPOLL_CTL_MOD replaces the whole event mask, so the read events must be named again.
    event.events = EPOLLIN | EPOLLRDHUP | (writable ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    event.data.ptr = connection;
    ::epoll_ctl(fEpoll.Get(), EPOLL_CTL_MOD, connection->Fd(), &event);
}

void LooperCore::CloseConnection(Connection* raw)
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(fConnectionsMutex);
        auto found = fConnections.find(raw);
        // Whoever removes the map entry does the closing; a repeated call finds nothing and
        // returns.
        if (found == fConnections.end())
            return;
        connection = std::move(found->second);
        fConnections.erase(found);
        auto outgoing = fOutgoing.find(connection->PeerTeam());
        // The entry for this team may already be a newer connection, which must stay.
        if (outgoing != fOutgoing.end() && outgoing->second == connection)
            fOutgoing.erase(outgoing);
    }
    ::epoll_ctl(fEpoll.Get(), EPOLL_CTL_DEL, connection->Fd(), nullptr);
    connection->MarkBroken();
    connection->FailWaiters();
    // Handlers that wait for an answer on this connection learn that none will come: a
    // B_NO_REPLY that says, in "be:error", why.
    for (auto& [serial, pending] : connection->TakeAllPending()) {
        auto notice = std::make_unique<BMessage>(B_NO_REPLY);
        notice->AddInt32("be:error", B_BAD_PORT_ID);
        MarkDeliveredLocally(notice.get(), nullptr, true, -1, -1);
        if (std::shared_ptr<LooperCore> target = LooperForPort(pending.port))
            target->Post(std::move(notice), pending.token, B_INFINITE_TIMEOUT, false);
    }
    fClosed.push_back(std::move(connection)); // kept until this turn no longer points at it
}

void LooperCore::CollectClosed()
{
    fClosed.clear();
}

// Frames already buffered are examined before any waiting, since the answer may have arrived along
// with earlier traffic. When the wait fails, by timeout for instance, its status is returned and
// the connection stays open.
status_t LooperCore::PumpForReply(const std::shared_ptr<Connection>& connection, uint64 serial,
                                  bigtime_t deadline, BMessage* reply)
{
    bool ended = false;
    for (;;) {
        FrameHeader header;
        const char* data;
        size_t size;
        status_t frameError = B_OK;
        while (connection->NextFrame(&header, &data, &size, &frameError)) {
            if (header.kind == FrameKind::kReply && header.inReplyTo == serial)
                return ReceiveMessage(connection, header, data, size, reply);
            if (!HandleFrame(connection, header, data, size, false))
                return B_BAD_PORT_ID;
        }
        if (frameError != B_OK || ended) {
            CloseConnection(connection.get());
            return B_BAD_PORT_ID;
        }
        if (status_t status = connection->WaitReadable(deadline, 0); status != B_OK)
            return status;
        // The end of the stream is only noted here, so that an answer received just before it is
        // still found on the next pass.
        ended = connection->ReadAvailable() != B_OK;
    }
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
    // fFinished is not reset here, so a caller arriving after MarkFinished returns without
    // waiting.
    fFinishedCondition.wait(lock, [this] { return fFinished; });
}

void LooperCore::WakeLoop()
{
    uint64 one = 1;
    if (fWake.Valid())
        (void)!::write(fWake.Get(), &one, sizeof one);
}

void LooperCore::Detach()
{
    fOwner.store(nullptr, std::memory_order_release);
    std::deque<Queued> dropped;
    {
        std::lock_guard lock(fQueueMutex);
        // Set under the queue mutex: a concurrent Post either queued its message before the swap,
        // and it is dropped here, or sees the flag and refuses.
        fDetached.store(true, std::memory_order_release);
        dropped.swap(fQueue);
        fQueueLength.store(0, std::memory_order_release);
    }
    // All blocked posters must wake, not just one, so that each sees the flag and returns
    // B_BAD_PORT_ID.
    fQueueSpace.notify_all();
    UnregisterLooper(fPort);
    // Cleared outside the mutex, because destroying a message can send an answer, and that may
    // need locks of its own.
    dropped.clear(); // each unanswered message answers B_NO_REPLY as it goes
    std::unordered_map<Connection*, std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock(fConnectionsMutex);
        connections.swap(fConnections);
        fOutgoing.clear();
    }
    for (auto& [raw, connection] : connections) {
        connection->MarkBroken();
        connection->FailWaiters();
    }
    fListen.Reset();
}

} // namespace kivel::platform
