/*
 * Accepts connections on one listening socket and on adopted ones, and hands those it serves to a
 * callback. Listen comes first, since it supplies the poller and tag that Adopt uses; AcceptAll
 * then drains the sockets, and AcceptFrom turns away what exceeds the cap, lacks a descriptor or
 * belongs to another user. fRestsUntil ties the rest together: while it holds a real time the
 * sockets are unwatched, until WakeIfRested watches them again.
 */
#include "loop/Listener.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TurnedAway.h"
#include "roster/Registration.h"

namespace kivel::platform {

namespace {

sys::UniqueFd OpenSpare()
{
    sys::UniqueFd spare;
    (void)sys::Open("/dev/null", O_RDONLY, &spare); // without one, the socket rests instead
    return spare;
}

bool SocketOption(int socket, int name, int* value)
{
    socklen_t size = sizeof *value;
    return ::getsockopt(socket, SOL_SOCKET, name, value, &size) == 0;
}

} // namespace

AcceptedSlot& AcceptedSlot::operator=(AcceptedSlot&& other) noexcept
{
    if (this != &other) {
        // The place held so far must be given back first; a plain move of fCount would drop it
        // without lowering the count.
        Release();
        fCount = std::move(other.fCount);
    }
    return *this;
}

void AcceptedSlot::Release()
{
    if (fCount)
        fCount->fetch_sub(1, std::memory_order_relaxed);
    // Makes a second Release do nothing. The count is shared, so a slot may outlive the Listener.
    fCount.reset();
}

status_t Listener::Listen(const std::string& path, Poller& poller, void* tag)
{
    sys::UniqueFd socket;
    if (status_t status = sys::ListenUnix(path, &socket); status != B_OK)
        return status;
    if (status_t status = poller.Watch(socket.Get(), tag, EPOLLIN); status != B_OK)
        return status;
    // Members are set only once both steps have succeeded; on failure the local `socket` closes
    // itself and the Listener is unchanged.
    fPoller = &poller;
    fTag = tag;
    fSocket = std::move(socket);
    fSpare = OpenSpare();
    return B_OK;
}

status_t Listener::Adopt(sys::UniqueFd socket)
{
    if (!fSocket.Valid())
        return B_NO_INIT;
    int listening = 0, domain = 0, type = 0;
    if (!SocketOption(socket.Get(), SO_ACCEPTCONN, &listening) || !SocketOption(socket.Get(), SO_DOMAIN, &domain)
        || !SocketOption(socket.Get(), SO_TYPE, &type))
        return errno == ENOTSOCK ? B_BAD_VALUE : status_from_errno(errno);
    if (!listening || domain != AF_UNIX || type != SOCK_STREAM)
        return B_BAD_VALUE;
    // Its description is shared with whoever passed it on; a service manager only polls it,
    // and the loop must never block in accept.
    if (::fcntl(socket.Get(), F_SETFD, FD_CLOEXEC) != 0)
        return status_from_errno(errno);
    if (status_t status = sys::SetNonBlocking(socket.Get()); status != B_OK)
        return status;
    // During a rest the socket is only stored, and WakeIfRested starts watching it along with the
    // others.
    if (fRestsUntil == B_INFINITE_TIMEOUT) {
        if (status_t status = fPoller->Watch(socket.Get(), fTag, EPOLLIN); status != B_OK)
            return status;
    }
    fAdopted.push_back(std::move(socket));
    return B_OK;
}

void Listener::AcceptAll(const Place& place)
{
    // All sockets share one tag, so an event does not tell which is ready and each is tried. False
    // means they now rest, so the remaining ones are skipped.
    if (!fSocket.Valid() || !AcceptFrom(fSocket.Get(), place))
        return;
    for (const sys::UniqueFd& socket : fAdopted) {
        if (!AcceptFrom(socket.Get(), place))
            return;
    }
}

bool Listener::AcceptFrom(int socket, const Place& place)
{
    for (;;) {
        sys::UniqueFd owned;
        if (sys::Accept(socket, SOCK_NONBLOCK, &owned) != B_OK) {
            int error = sys::LastError().error;
            if ((error == EMFILE || error == ENFILE) && ShedOne(socket, error))
                continue;
            // B_WOULD_BLOCK: all taken; or resting
            return fRestsUntil == B_INFINITE_TIMEOUT;
        }
        int fd = owned.Get();
        // Only this thread raises the count, while slots merely lower it, so checking first and
        // adding later cannot pass the cap: with 4096 held, the next is closed.
        if (fAccepted->load(std::memory_order_relaxed) >= kMaxAcceptedConnections) {
            NoteTurnedAway(TurnedAway::kConnectionCap, B_BUSY, !fAtCap);
            fAtCap = true;
            continue; // refused by closing
        }
        pid_t pid;
        uid_t uid;
        if (sys::PeerCredentials(fd, &pid, &uid) != B_OK || uid != geteuid())
            continue; // another user's process: refused by closing
        // Reached only by a connection that will be served, so one refused for its user does not
        // end an episode.
        fOutOfDescriptors = false;
        fAtCap = false;
        fAccepted->fetch_add(1, std::memory_order_relaxed);
        // The peer's process instance, so that a ReturnAddress names that very process.
        uint64 instance = PeerInstance(owned.Get(), pid);
        place(std::make_shared<Connection>(std::move(owned), pid, Connection::Use::kLooper, instance),
              AcceptedSlot(fAccepted));
    }
}

bool Listener::ShedOne(int socket, int error)
{
    NoteTurnedAway(TurnedAway::kOutOfDescriptors, status_from_errno(error), !fOutOfDescriptors);
    fOutOfDescriptors = true;
    if (fSpare.Valid()) {
        // With a limit of 1024 all in use, this leaves 1023, the accept makes 1024, closing
        // `refused` leaves 1023, and the new spare takes the last again.
        fSpare.Reset();
        sys::UniqueFd refused;
        status_t status = sys::Accept(socket, 0, &refused);
        refused.Reset(); // refused by closing
        fSpare = OpenSpare();
        if (status == B_OK)
            return true;
        // No rest is set here, so AcceptFrom returns true and AcceptAll goes on to the next
        // socket.
        if (status == B_WOULD_BLOCK)
            return false; // nothing waits after all
    }
    // Not even the spare helped (another thread took the descriptor it freed): rest, and look
    // again later; clients wait in the backlog meanwhile.
    WatchAll(false);
    fRestsUntil = system_time() + kListenPause;
    return false;
}

void Listener::WatchAll(bool watch)
{
    auto apply = [&](int socket) {
        if (watch)
            fPoller->Watch(socket, fTag, EPOLLIN);
        else
            fPoller->Unwatch(socket);
    };
    if (fSocket.Valid())
        apply(fSocket.Get());
    for (const sys::UniqueFd& socket : fAdopted)
        apply(socket.Get());
}

void Listener::WakeIfRested(bigtime_t now)
{
    if (fRestsUntil == B_INFINITE_TIMEOUT || now < fRestsUntil)
        return;
    fRestsUntil = B_INFINITE_TIMEOUT;
    // The spare may have been lost before the rest, so it is tried for again before connections
    // are taken.
    if (!fSpare.Valid())
        fSpare = OpenSpare();
    WatchAll(true);
}

void Listener::Close()
{
    // Unwatched before closing, because epoll keeps a registration while another descriptor shares
    // the open socket, as with an adopted one. During a rest nothing is watched.
    if (fPoller != nullptr && fRestsUntil == B_INFINITE_TIMEOUT)
        WatchAll(false);
    fSocket.Reset();
    fAdopted.clear();
    fSpare.Reset();
    fRestsUntil = B_INFINITE_TIMEOUT;
}

} // namespace kivel::platform
