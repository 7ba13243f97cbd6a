#include "NatsReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <unistd.h>

namespace kivel::relay::nodes {

namespace {

// The reader's thread and a thread inside Publish write what the client queued themselves;
// a write asked for on any other thread (a ping, a subscription) wakes the reader for it.
thread_local const NatsReader* tWritesAfter = nullptr;

// The reader whose thread this is, which holds the messages its callbacks are done with.
thread_local NatsReader* tReader = nullptr;

// A thread's held writes (HoldWrites): the connections with something published since, and
// how many publishes wait.
struct HeldWrites {
    bool holding = false;
    size_t publishes = 0;
    std::vector<std::pair<NatsReader*, natsConnection*>> connections;
};
thread_local HeldWrites tHeldWrites;

constexpr uint64 kStopToken = 0;
constexpr uint64 kSocketToken = 1;

// What a reader holds before it destroys it all, and for how long once nothing more comes.
constexpr size_t kHeldMessages = 64;
constexpr size_t kHeldBytes = 256 * 1024;
constexpr int kHoldMs = 5;

} // namespace

NatsReader::~NatsReader()
{
    Stop();
}

bool NatsReader::Start(std::string* problem)
{
    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    fEpoll = platform::sys::UniqueFd(epoll);
    if (epoll < 0 || fStopEvent.Init() != B_OK) {
        *problem = std::string("cannot make the NATS reader's epoll set: ") + std::strerror(errno);
        return false;
    }
    (void)fStopEvent.WatchFrom(epoll, kStopToken);
    fThread = std::thread([this] { Run(); });
    return true;
}

natsStatus NatsReader::Install(natsOptions* options)
{
    return natsOptions_SetEventLoop(options, this, OnAttach, OnRead, OnWrite, OnDetach);
}

void NatsReader::Add(natsSubscription* subscription, const MessageCallback* callback, bool noResponders)
{
    std::lock_guard lock(fTakersMutex);
    fTakers.push_back({subscription, callback, noResponders});
    fTakersVersion.fetch_add(1, std::memory_order_release);
}

void NatsReader::Remove(natsSubscription* subscription)
{
    std::lock_guard lock(fTakersMutex);
    std::erase_if(fTakers, [&](const Taker& taker) { return taker.subscription == subscription; });
    fTakersVersion.fetch_add(1, std::memory_order_release);
}

const NatsReader* NatsReader::BeginWrites()
{
    const NatsReader* outer = tWritesAfter;
    tWritesAfter = this;
    return outer;
}

void NatsReader::HoldWrites()
{
    tHeldWrites.holding = true;
}

void NatsReader::WriteHeld()
{
    HeldWrites& held = tHeldWrites;
    held.holding = false;
    held.publishes = 0;
    if (held.connections.empty())
        return;
    for (auto [reader, connection] : held.connections)
        reader->Write(connection);
    held.connections.clear();
}

void NatsReader::EndWrites(const NatsReader* outer, natsConnection* connection)
{
    tWritesAfter = outer;
    if (outer != this && tHeldWrites.holding) {
        HeldWrites& held = tHeldWrites;
        std::pair<NatsReader*, natsConnection*> entry{this, connection};
        if (std::find(held.connections.begin(), held.connections.end(), entry) == held.connections.end())
            held.connections.push_back(entry);
        if (++held.publishes < kHeldPublishes)
            return;
        WriteHeld();
        held.holding = true;
        return;
    }
    if (outer != this) {
        // Seen after what was queued, as the reader's thread clears fHanding before it writes:
        // one of the two writes it.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (fHanding.load(std::memory_order_relaxed) >= 2)
            return;
    }
    Write(connection);
}

void NatsReader::Write(natsConnection* connection)
{
    if (!fWriteWanted.load(std::memory_order_acquire))
        return;
    bool left;
    {
        // The client takes a write of nothing for a connection the server has closed, and
        // drops it: only what is still queued is written, and by one thread at a time.
        std::lock_guard lock(fWriteMutex);
        fWriteWanted.store(false, std::memory_order_release);
        if (natsConnection_Buffered(connection) > 0) {
            const NatsReader* outer = tWritesAfter;
            tWritesAfter = this;
            natsConnection_ProcessWriteEvent(connection);
            tWritesAfter = outer;
        }
        left = natsConnection_Buffered(connection) > 0;
        if (left)
            fWriteWanted.store(true, std::memory_order_release);
    }
    // What the socket had no room for is the reader's to write when it has.
    if (left)
        Rewatch();
}

void NatsReader::Stop()
{
    if (!fThread.joinable())
        return;
    fStopEvent.Stop();
    fThread.join();
}

void NatsReader::Release(natsMsg* message)
{
    if (tReader != nullptr)
        tReader->Hold(message);
    else
        natsMsg_Destroy(message);
}

void NatsReader::Hold(natsMsg* message)
{
    size_t bytes = static_cast<size_t>(std::max(0, natsMsg_GetDataLength(message)));
    if (bytes > kHeldBytes / 4) {
        natsMsg_Destroy(message);
        return;
    }
    fHeld.push_back(message);
    fHeldBytes += bytes;
    if (fHeld.size() >= kHeldMessages || fHeldBytes >= kHeldBytes)
        ReleaseHeld();
}

void NatsReader::ReleaseHeld()
{
    // One after the other: the collector is woken for the first alone.
    for (natsMsg* message : fHeld)
        natsMsg_Destroy(message);
    fHeld.clear();
    fHeldBytes = 0;
}

void NatsReader::Run()
{
    platform::sys::NameThisThread(fThreadName.c_str());
    tWritesAfter = this;
    tReader = this;
    std::vector<Taker> takers;
    uint64 takersVersion = ~uint64{0};
    epoll_event events[4];
    for (;;) {
        int count = ::epoll_wait(fEpoll.Get(), events, 4, fHeld.empty() ? -1 : kHoldMs);
        if (count < 0 && errno != EINTR)
            break;
        if (count == 0) {
            ReleaseHeld();
            continue;
        }
        bool readable = false;
        bool room = false;
        bool stop = false;
        for (int i = 0; i < count; ++i) {
            stop = stop || events[i].data.u64 == kStopToken;
            readable = readable || (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
            room = room || (events[i].events & EPOLLOUT) != 0;
        }
        if (stop)
            break;
        natsConnection* connection = fConnection.load(std::memory_order_acquire);
        if (connection == nullptr)
            continue;
        if (readable) {
            // The client takes the connection for lost here when the socket says so, and then
            // stops the reading itself.
            natsConnection_ProcessReadEvent(connection);
            if (uint64 version = fTakersVersion.load(std::memory_order_acquire); version != takersVersion) {
                std::lock_guard lock(fTakersMutex);
                takers = fTakers;
                takersVersion = version;
            }
            TakeMessages(takers);
            fHanding.store(0, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_seq_cst);
        }
        // What the read queued (a pong), what other threads published while its messages were
        // handed out, or what waited for room.
        Write(connection);
        if (room)
            Rewatch(); // no longer watched for room once all is written
    }
    ReleaseHeld();
    tReader = nullptr;
}

void NatsReader::TakeMessages(std::vector<Taker>& takers)
{
    int handed = 0;
    for (const Taker& taker : takers) {
        for (;;) {
            natsMsg* message = nullptr;
            natsStatus status = natsSubscription_NextMsg(&message, taker.subscription, 0);
            if (status != NATS_OK && !(status == NATS_NO_RESPONDERS && taker.noResponders)) {
                if (status == NATS_NO_RESPONDERS)
                    continue;
                break;
            }
            fHanding.store(++handed, std::memory_order_relaxed);
            (*taker.callback)(status == NATS_OK ? message : nullptr);
        }
    }
}

void NatsReader::Rewatch()
{
    std::lock_guard lock(fWatchMutex);
    // Out of the set while the client does not read: it has let the socket go, whose number
    // may already name another file, which must not be added here.
    if (fSocket < 0 || !fRegistered)
        return;
    uint32_t wanted = EPOLLIN | (fWriteWanted.load(std::memory_order_acquire) ? uint32_t{EPOLLOUT} : 0u);
    if (wanted == fWatched)
        return;
    epoll_event event{};
    event.events = wanted;
    event.data.u64 = kSocketToken;
    ::epoll_ctl(fEpoll.Get(), EPOLL_CTL_MOD, fSocket, &event);
    fWatched = wanted;
}

void NatsReader::Register(bool reading)
{
    std::lock_guard lock(fWatchMutex);
    if (fSocket < 0 || reading == fRegistered)
        return;
    if (!reading) {
        ::epoll_ctl(fEpoll.Get(), EPOLL_CTL_DEL, fSocket, nullptr);
        fRegistered = false;
        return;
    }
    // The client reads it: it is the live socket of the connection.
    fWatched = EPOLLIN | (fWriteWanted.load(std::memory_order_acquire) ? uint32_t{EPOLLOUT} : 0u);
    epoll_event event{};
    event.events = fWatched;
    event.data.u64 = kSocketToken;
    if (::epoll_ctl(fEpoll.Get(), EPOLL_CTL_ADD, fSocket, &event) != 0 && errno == EEXIST)
        ::epoll_ctl(fEpoll.Get(), EPOLL_CTL_MOD, fSocket, &event);
    fRegistered = true;
}

natsStatus NatsReader::OnAttach(void** userData, void* loop, natsConnection* connection, natsSock socket)
{
    auto* self = static_cast<NatsReader*>(loop);
    *userData = self;
    {
        std::lock_guard lock(self->fWatchMutex);
        // A reconnect brings a new socket; the old one left the set when it was closed.
        self->fSocket = socket;
        self->fRegistered = false;
    }
    self->fConnection.store(connection, std::memory_order_release);
    self->Register(true);
    return NATS_OK;
}

natsStatus NatsReader::OnRead(void* userData, bool add)
{
    static_cast<NatsReader*>(userData)->Register(add);
    return NATS_OK;
}

natsStatus NatsReader::OnWrite(void* userData, bool add)
{
    auto* self = static_cast<NatsReader*>(userData);
    self->fWriteWanted.store(add, std::memory_order_release);
    // Called with the client's connection locked: the thread that writes afterwards needs no
    // more, and any other one may not write here.
    if (add && tWritesAfter != self)
        self->Rewatch();
    return NATS_OK;
}

natsStatus NatsReader::OnDetach(void* userData)
{
    auto* self = static_cast<NatsReader*>(userData);
    self->Register(false);
    std::lock_guard lock(self->fWatchMutex);
    self->fSocket = -1;
    return NATS_OK;
}

} // namespace kivel::relay::nodes
