#include "Connection.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "RuntimeDir.h"

namespace kivel::platform {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

} // namespace

uint64 NextSerial()
{
    static std::atomic<uint64> serial{1};
    return serial.fetch_add(1, std::memory_order_relaxed);
}

Connection::Connection(sys::UniqueFd fd, team_id peerTeam, Use use, uint64 peerInstance)
    : fFd(std::move(fd)), fPeerTeam(peerTeam), fPeerInstance(peerInstance), fUse(use)
{
}

Connection::~Connection() = default;

void Connection::MarkBroken()
{
    if (!fBroken.exchange(true, std::memory_order_acq_rel) && fFd.Valid())
        ::shutdown(fFd.Get(), SHUT_RDWR); // wakes anyone polling it; the descriptor stays ours
}

status_t Connection::Send(const std::string& frame, bigtime_t deadline)
{
    if (Broken())
        return B_BAD_PORT_ID;
    return fUse == Use::kPooled ? SendPooled(frame, deadline) : SendFromLooper(frame);
}

namespace {

// Writes what the socket takes now of data[*sent, size), moving *sent on: true when it is all
// out or the socket is full (EAGAIN), false when the connection is broken.
bool SendWhatFits(int fd, const char* data, size_t size, size_t* sent)
{
    while (*sent < size) {
        ssize_t n = ::send(fd, data + *sent, size - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            *sent += static_cast<size_t>(n);
        else if (n < 0 && errno == EAGAIN)
            return true;
        else if (!(n < 0 && errno == EINTR))
            return false;
    }
    return true;
}

} // namespace

status_t Connection::SendPooled(const std::string& frame, bigtime_t deadline)
{
    size_t sent = 0;
    for (;;) {
        if (!SendWhatFits(fFd.Get(), frame.data(), frame.size(), &sent)) {
            MarkBroken();
            return B_BAD_PORT_ID;
        }
        if (sent == frame.size())
            return B_OK;
        pollfd item{fFd.Get(), POLLOUT, 0};
        int ready = ::poll(&item, 1, sys::PollTimeoutUntil(deadline));
        if (ready == 0) {
            if (sent > 0)
                MarkBroken(); // half a frame went out: the stream cannot be used again
            return B_TIMED_OUT;
        }
        if (ready < 0 && errno != EINTR) {
            MarkBroken();
            return B_BAD_PORT_ID;
        }
    }
}

status_t Connection::SendFromLooper(const std::string& frame)
{
    std::lock_guard lock(fOutMutex);
    size_t sent = 0;
    if (fOut.empty()) {
        if (!SendWhatFits(fFd.Get(), frame.data(), frame.size(), &sent)) {
            MarkBroken();
            return B_BAD_PORT_ID;
        }
        if (sent == frame.size())
            return B_OK;
    } else if (fOut.size() + frame.size() > kMaxPendingOutput) {
        return B_WOULD_BLOCK;
    }
    fOut.append(frame, sent, std::string::npos);
    if (auto owner = fOwner.lock())
        owner->WantWritable(this, true);
    return B_OK;
}

status_t Connection::FlushPending(bool* drained)
{
    std::lock_guard lock(fOutMutex);
    size_t sent = 0;
    if (!SendWhatFits(fFd.Get(), fOut.data(), fOut.size(), &sent)) {
        fOut.clear();
        MarkBroken();
        return B_BAD_PORT_ID;
    }
    fOut.erase(0, sent);
    *drained = fOut.empty();
    return B_OK;
}

status_t Connection::ReadAvailable()
{
    // One read a call: the caller takes every whole frame before reading again, so what is kept
    // never exceeds one frame and one chunk, however fast the peer writes.
    if (fInStart == fInEnd)
        fInStart = fInEnd = 0;
    if (fInCapacity - fInEnd < kReadChunk) {
        size_t used = fInEnd - fInStart;
        size_t capacity = std::max(fInCapacity, used + kReadChunk);
        char* target = fIn.get();
        std::unique_ptr<char[]> grown;
        if (capacity != fInCapacity) {
            grown.reset(new char[capacity]);
            target = grown.get();
        }
        if (used > 0)
            std::memmove(target, fIn.get() + fInStart, used);
        if (grown) {
            fIn = std::move(grown);
            fInCapacity = capacity;
        }
        fInStart = 0;
        fInEnd = used;
    }
    for (;;) {
        ssize_t n = ::recv(fFd.Get(), fIn.get() + fInEnd, fInCapacity - fInEnd, MSG_DONTWAIT);
        if (n > 0) {
            fInEnd += static_cast<size_t>(n);
            return B_OK;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return B_OK;
        MarkBroken();
        return B_BAD_PORT_ID;
    }
}

bool Connection::NextFrame(FrameHeader* header, const char** message, size_t* size, status_t* error)
{
    *error = B_OK;
    size_t available = fInEnd - fInStart;
    if (available < kFrameLengthSize)
        return false;
    uint32 length;
    if (!ReadFrameLength(fIn.get() + fInStart, &length)) {
        *error = B_BAD_DATA;
        return false;
    }
    if (available < kFrameLengthSize + length)
        return false;
    const char* body = fIn.get() + fInStart + kFrameLengthSize;
    if (status_t status = DecodeFrameHeader(body, length, header); status != B_OK) {
        *error = status;
        return false;
    }
    *message = body + kFrameHeaderSize;
    *size = length - kFrameHeaderSize;
    fInStart += kFrameLengthSize + length;
    return true;
}

status_t Connection::WaitReadable(bigtime_t deadline, bigtime_t spin)
{
    // A short spin catches a reply that is microseconds away without putting this thread to
    // sleep, which is what a round trip mostly costs.
    if (spin > 0) {
        bigtime_t spinEnd = system_time() + spin;
        do {
            pollfd item{fFd.Get(), POLLIN, 0};
            if (::poll(&item, 1, 0) > 0)
                return B_OK;
        } while (system_time() < spinEnd && system_time() < deadline);
    }
    for (;;) {
        pollfd item{fFd.Get(), POLLIN, 0};
        int ready = ::poll(&item, 1, sys::PollTimeoutUntil(deadline));
        if (ready > 0)
            return B_OK;
        if (ready == 0) {
            if (deadline != B_INFINITE_TIMEOUT && system_time() >= deadline)
                return B_TIMED_OUT;
            continue;
        }
        if (errno != EINTR)
            return status_from_errno(errno);
    }
}

void Connection::AddPending(uint64 serial, PendingReply pending)
{
    std::lock_guard lock(fPendingMutex);
    fPending[serial] = pending;
}

bool Connection::TakePending(uint64 serial)
{
    std::lock_guard lock(fPendingMutex);
    return fPending.erase(serial) > 0;
}

std::unordered_map<uint64, PendingReply> Connection::TakeAllPending()
{
    std::lock_guard lock(fPendingMutex);
    return std::move(fPending);
}

void Connection::AddWaiter(uint64 serial, const std::shared_ptr<Waiter>& waiter)
{
    std::lock_guard lock(fPendingMutex);
    fWaiters[serial] = waiter;
}

void Connection::RemoveWaiter(uint64 serial)
{
    std::lock_guard lock(fPendingMutex);
    fWaiters.erase(serial);
}

bool Connection::OfferToWaiter(const FrameHeader& header, const char* message, size_t size)
{
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(fPendingMutex);
        auto found = fWaiters.find(header.inReplyTo);
        if (found == fWaiters.end())
            return false;
        waiter = std::move(found->second);
        fWaiters.erase(found);
    }
    std::lock_guard lock(waiter->mutex);
    waiter->header = header;
    waiter->message.assign(message, size);
    waiter->done = true;
    waiter->ready.notify_all();
    return true;
}

void Connection::FailWaiters()
{
    std::unordered_map<uint64, std::shared_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(fPendingMutex);
        waiters.swap(fWaiters);
    }
    for (auto& [serial, waiter] : waiters) {
        std::lock_guard lock(waiter->mutex);
        waiter->done = true; // with no message: the connection is gone
        waiter->ready.notify_all();
    }
}

status_t ConnectToTeam(team_id team, uint64 instance, Connection::Use use,
                       std::shared_ptr<Connection>* out)
{
    if (team <= 0 || instance == 0)
        return B_BAD_TEAM_ID;
    std::string dir;
    if (status_t status = RuntimeDirectory(&dir); status != B_OK)
        return status;
    // The name carries the instance, which no other process ever listens on, and the kernel
    // resolves it as it connects: so the connection reaches that very instance or fails, with
    // no moment between a check and the connect in which its pid could pass to another
    // process. The peer's pid, below, then tells that the listener is that team itself.
    sys::UniqueFd fd;
    if (status_t status = sys::ConnectUnix(SocketPath(dir, team, instance), &fd); status != B_OK)
        return status;
    pid_t pid;
    uid_t uid;
    if (sys::PeerCredentials(fd.Get(), &pid, &uid) != B_OK || uid != geteuid() || pid != team)
        return B_PERMISSION_DENIED;
    if (status_t status = sys::SetNonBlocking(fd.Get()); status != B_OK)
        return status;
    *out = std::make_shared<Connection>(std::move(fd), team, use, instance);
    return B_OK;
}

} // namespace kivel::platform
