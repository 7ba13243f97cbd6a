// The application's listening socket: takes the connections of other processes, within the
// process's cap, and keeps taking them when the process is out of descriptors.
//
// At the cap (kMaxAcceptedConnections, counted over every looper the connections are spread
// to) a new connection is accepted and closed at once: its peer learns at once that it is not
// served, instead of waiting in the backlog. Out of descriptors (EMFILE, ENFILE), the
// level-triggered socket would be reported ready again and again while nothing can be
// accepted, a loop spinning on one core; so a spare descriptor is kept open, given up to accept
// the waiting connection and close it, and taken again. When even that fails, the socket is
// left unwatched for kListenPause and then watched again.
//
// Either refusal is reported through NoteTurnedAway (TurnedAway.h), which tells the hook
// once per episode, which ends at the next connection accepted. The kit logs
// nothing itself.
//
// Besides its own socket it may take connections on sockets that listen already, handed over
// by a service manager that started the process for them (Adopt): the same cap, the same
// shedding, the same connections.
//
// Used by its loop's thread only.
#ifndef KIVEL_PLATFORM_APP_LISTENER_H
#define KIVEL_PLATFORM_APP_LISTENER_H

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Connection.h"
#include "loop/Poller.h"
#include "Sys.h"

namespace kivel::platform {

// Connections from other processes served at once, in all of the process's loopers.
constexpr int32 kMaxAcceptedConnections = 4096;
// How long the listening socket rests when no descriptor can be had even to refuse with.
constexpr bigtime_t kListenPause = 100000;

// One accepted connection's place under the cap, given back when it goes.
class AcceptedSlot {
public:
    AcceptedSlot() = default;
    explicit AcceptedSlot(std::shared_ptr<std::atomic<int32>> count) : fCount(std::move(count)) {}
    AcceptedSlot(AcceptedSlot&&) noexcept = default;
    AcceptedSlot& operator=(AcceptedSlot&& other) noexcept;
    AcceptedSlot(const AcceptedSlot&) = delete;
    AcceptedSlot& operator=(const AcceptedSlot&) = delete;
    ~AcceptedSlot() { Release(); }

private:
    void Release();

    std::shared_ptr<std::atomic<int32>> fCount;
};

class Listener {
public:
    using Place = std::function<void(std::shared_ptr<Connection>, AcceptedSlot)>;

    // Listens on `path`, watched in `poller` (which outlives this) under `tag`.
    status_t Listen(const std::string& path, Poller& poller, void* tag);
    // After Listen: takes connections on `socket` too, a Unix stream socket that listens
    // already, watched under the same tag. B_OK, or why not (and `socket` is closed).
    status_t Adopt(sys::UniqueFd socket);

    // A socket is readable: accepts what waits on each, handing each connection that is served
    // to `place`, on this thread.
    void AcceptAll(const Place& place);

    // While the socket rests: when it is to be watched again (B_INFINITE_TIMEOUT otherwise).
    bigtime_t RestsUntil() const { return fRestsUntil; }
    void WakeIfRested(bigtime_t now);

    void Close();

    // The connections accepted and held now; from any thread.
    int32 Accepted() const { return fAccepted->load(std::memory_order_relaxed); }

private:
    // Accepts what waits on `socket`; false once the sockets were set to rest.
    bool AcceptFrom(int socket, const Place& place);
    // Refuses one connection waiting on `socket` for want of a descriptor. False when the
    // sockets were set to rest instead.
    bool ShedOne(int socket, int error);
    void WatchAll(bool watch);

    Poller* fPoller = nullptr;
    void* fTag = nullptr;
    sys::UniqueFd fSocket;
    std::vector<sys::UniqueFd> fAdopted;
    sys::UniqueFd fSpare; // /dev/null, kept to be given up when the descriptors run out
    std::shared_ptr<std::atomic<int32>> fAccepted = std::make_shared<std::atomic<int32>>(0);
    bool fOutOfDescriptors = false; // the episodes, for telling each one once
    bool fAtCap = false;
    bigtime_t fRestsUntil = B_INFINITE_TIMEOUT;
};

} // namespace kivel::platform

#endif
