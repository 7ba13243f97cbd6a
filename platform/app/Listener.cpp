/*
 * Accepts waiting connections until none is left, and passes on those under the cap and from the
 * same effective user, each with a counted slot that gives its place back when destroyed. A
 * shortage of descriptors leads through ShedOne to either one refusal or a rest, during which the
 * socket is unwatched until WakeIfRested finds that fRestsUntil has come. Listen has to succeed
 * first, since it sets the poller and tag the others use.
 */
#include "Listener.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Pressure.h"
#include "Registration.h"

namespace kivel::platform {

namespace {

sys::UniqueFd OpenSpare()
{
    sys::UniqueFd spare;
    (void)sys::Open("/dev/null", O_RDONLY, &spare); // without one, the socket rests instead
    return spare;
}

} // namespace

AcceptedSlot& AcceptedSlot::operator=(AcceptedSlot&& other) noexcept
{
    if (this != &other) {
        // The place held so far is given back first; the move then empties other, so its
        // destructor lowers nothing.
        Release();
        fCount = std::move(other.fCount);
    }
    return *this;
}

void AcceptedSlot::Release()
{
    if (fCount)
        fCount->fetch_sub(1, std::memory_order_relaxed);
    fCount.reset();
}

status_t Listener::Listen(const std::string& path, Poller& poller, void* tag)
{
    // Kept local until the poller watches it, so a failed Listen leaves the members as they were.
    sys::UniqueFd socket;
    if (status_t status = sys::ListenUnix(path, &socket); status != B_OK)
        return status;
    if (status_t status = poller.Watch(socket.Get(), tag, EPOLLIN); status != B_OK)
        return status;
    fPoller = &poller;
    fTag = tag;
    fSocket = std::move(socket);
    fSpare = OpenSpare();
    return B_OK;
}

void Listener::AcceptAll(const Place& place)
{
    while (fSocket.Valid()) {
        sys::UniqueFd owned;
        if (sys::Accept(fSocket.Get(), SOCK_NONBLOCK, &owned) != B_OK) {
            int error = sys::LastError().error;
            if ((error == EMFILE || error == ENFILE) && ShedOne(error))
                continue;
            return; // B_WOULD_BLOCK: all taken; or resting
        }
        int fd = owned.Get();
        // Only this thread raises the count, so it cannot pass the cap between this check and the
        // increment; slots released elsewhere only lower it.
        if (fAccepted->load(std::memory_order_relaxed) >= kMaxAcceptedConnections) {
            NotePressure(PressureKind::kConnectionCap, B_BUSY, !fAtCap);
            fAtCap = true;
            continue; // refused by closing
        }
        pid_t pid;
        uid_t uid;
        if (sys::PeerCredentials(fd, &pid, &uid) != B_OK || uid != geteuid())
            continue; // another user's process: refused by closing
        fOutOfDescriptors = false;
        fAtCap = false;
        fAccepted->fetch_add(1, std::memory_order_relaxed);
        // The peer's process instance, so that a ReturnAddress names that very process.
        uint64 instance = PeerInstance(owned.Get(), pid);
        place(std::make_shared<Connection>(std::move(owned), pid, Connection::Use::kLooper, instance),
              AcceptedSlot(fAccepted));
    }
}

bool Listener::ShedOne(int error)
{
    NotePressure(PressureKind::kOutOfDescriptors, status_from_errno(error), !fOutOfDescriptors);
    fOutOfDescriptors = true;
    if (fSpare.Valid()) {
        fSpare.Reset();
        sys::UniqueFd refused;
        status_t status = sys::Accept(fSocket.Get(), 0, &refused);
        // Closed before the spare is reopened, since the spare needs the descriptor it frees.
        refused.Reset(); // refused by closing
        fSpare = OpenSpare();
        if (status == B_OK)
            return true;
        if (status == B_WOULD_BLOCK)
            return false; // nothing waits after all
    }
    // Not even the spare helped (another thread took the descriptor it freed): rest, and look
    // again later; clients wait in the backlog meanwhile.
    fPoller->Unwatch(fSocket.Get());
    fRestsUntil = system_time() + kListenPause;
    return false;
}

void Listener::WakeIfRested(bigtime_t now)
{
    // Infinite means the socket is not resting, so there is nothing to watch again.
    if (fRestsUntil == B_INFINITE_TIMEOUT || now < fRestsUntil)
        return;
    fRestsUntil = B_INFINITE_TIMEOUT;
    if (!fSpare.Valid())
        fSpare = OpenSpare();
    if (fSocket.Valid())
        fPoller->Watch(fSocket.Get(), fTag, EPOLLIN);
}

void Listener::Close()
{
    // A resting socket was already unwatched by ShedOne.
    if (fSocket.Valid() && fPoller != nullptr && fRestsUntil == B_INFINITE_TIMEOUT)
        fPoller->Unwatch(fSocket.Get());
    fSocket.Reset();
    fSpare.Reset();
    fRestsUntil = B_INFINITE_TIMEOUT;
}

} // namespace kivel::platform
