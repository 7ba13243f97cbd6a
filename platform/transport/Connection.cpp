#include "Connection.h"

#include <algorithm>
#include <unistd.h>

#include "TurnedAway.h"
#include "RuntimeDir.h"
#include "EnvSettings.h"

namespace kivel::platform {

bigtime_t MidFrameLimit()
{
    static const bigtime_t limit = SettingMicros("KIVEL_MID_FRAME_LIMIT_US", kMaxMidFrameTime, kMaxMidFrameTime);
    return limit;
}

bool SharedRingsWanted()
{
    static const bool wanted = SettingFlag("KIVEL_SHARED_RING", true);
    return wanted;
}

uint64 NextSerial()
{
    static std::atomic<uint64> serial{1};
    return serial.fetch_add(1, std::memory_order_relaxed);
}

Connection::Connection(sys::UniqueFd fd, team_id peerTeam, Use use, uint64 peerInstance,
                       FrameBudget& budget, OutputBudget& output)
    : fPeerTeam(peerTeam),
      fPeerInstance(peerInstance),
      fUse(use),
      fChannel(std::move(fd), this),
      fReader(budget, this),
      fOut(kMaxPendingOutput, output)
{
}

Connection::Connection(sys::UniqueFd fd, std::unique_ptr<SharedRing> ring, team_id peerTeam, Use use,
                       uint64 peerInstance)
    : fPeerTeam(peerTeam),
      fPeerInstance(peerInstance),
      fUse(use),
      fChannel(std::move(fd), std::move(ring), this),
      fReader(ProcessFrameBudget(), this)
{
}

Connection::~Connection() = default;

bool Connection::BreakStream()
{
    if (fBroken.exchange(true, std::memory_order_acq_rel))
        return false;
    fChannel.Shutdown();
    return true;
}

void Connection::MarkBroken()
{
    if (!BreakStream())
        return;
    {
        // Taken so that a sender between its check of Broken() and its wait cannot miss this.
        auto lock = fOut.Lock();
    }
    fOut.NotifyRoom();
    fOut.InterruptBudgetWaits(); // its sender may wait for room in the process's budget
}

status_t Connection::Send(const FrameParts& frame, bigtime_t deadline)
{
    if (Broken())
        return B_BAD_PORT_ID;
    return fUse == Use::kPooled ? SendPooled(frame, deadline) : SendFromLooper(frame, deadline);
}

status_t Connection::Send(const std::string& frame, bigtime_t deadline)
{
    thread_local FrameParts parts;
    parts.Clear();
    parts.AppendBorrowed(frame.data(), frame.size());
    status_t status = Send(parts, deadline);
    parts.Clear();
    return status;
}

namespace {

// Runs of bytes given to one writev at most.
constexpr int kMaxVectors = 64;

bool Passed(bigtime_t deadline)
{
    return deadline != B_INFINITE_TIMEOUT && system_time() >= deadline;
}

} // namespace

bool Connection::SendWhatFits(const FrameParts& frame, size_t* sent)
{
    iovec vectors[kMaxVectors];
    while (*sent < frame.Size()) {
        int count = frame.Vectors(*sent, vectors, kMaxVectors);
        status_t error;
        size_t n = fChannel.Write(vectors, count, &error);
        *sent += n;
        if (error != B_OK)
            return false;
        if (n == 0)
            return true;
    }
    return true;
}

status_t Connection::SendPooled(const FrameParts& frame, bigtime_t deadline)
{
    size_t sent = 0;
    for (bool waited = false;; waited = true) {
        if (!SendWhatFits(frame, &sent)) {
            MarkBroken();
            return B_BAD_PORT_ID;
        }
        if (sent == frame.Size())
            return B_OK;
        if (Passed(deadline)) {
            if (sent > 0)
                MarkBroken(); // half a frame went out: the stream cannot be used again
            return waited ? B_TIMED_OUT : B_WOULD_BLOCK;
        }
        if (status_t status = fChannel.WaitForRoom(deadline); status != B_OK && status != B_TIMED_OUT) {
            MarkBroken();
            return B_BAD_PORT_ID;
        }
    }
}

status_t Connection::SendFromLooper(const FrameParts& frame, bigtime_t deadline)
{
    std::unique_lock lock = fOut.Lock();
    for (bool waited = false;; waited = true) {
        if (Broken())
            return B_BAD_PORT_ID;
        // A frame larger than the whole cap still goes once the queue is empty. A large one is
        // claimed from the process's budget before it is written, so that its rest can be queued;
        // a small one's rest is claimed as it is queued.
        size_t claim = frame.Size() > kUnclaimedOutput ? frame.Size() : 0;
        if (fOut.Bytes() == 0 && (claim == 0 || fOut.ClaimRoom(claim))) {
            size_t sent = 0;
            if (!SendWhatFits(frame, &sent)) {
                fOut.ReleaseRoom(claim);
                if (BreakStream())
                    fOut.NotifyRoom();
                return B_BAD_PORT_ID;
            }
            if (sent < frame.Size())
                QueueOutputLocked(frame, sent, claim);
            else
                fOut.ReleaseRoom(claim);
            return B_OK;
        }
        bool queueFull = fOut.Bytes() > 0 && !fOut.Admits(frame.Size());
        if (fOut.Bytes() > 0 && !queueFull && fOut.ClaimRoom(frame.Size())) {
            QueueOutputLocked(frame, 0, frame.Size());
            return B_OK;
        }
        // The queue is full, or all peers' queues together. Its owner's loop thread must not
        // wait: it is the one that empties it, so it would wait for ever. A connection with no
        // loop yet has nobody to empty it.
        if (std::shared_ptr<ConnectionReader> owner = fOwner.lock(); !owner || owner->IsLoopThread())
            return RefuseSend(B_WOULD_BLOCK);
        if (Passed(deadline))
            return RefuseSend(waited ? B_TIMED_OUT : B_WOULD_BLOCK);
        if (queueFull)
            fOut.WaitForRoom(lock, deadline);
        else
            fOut.WaitForBudget(lock, frame.Size(), deadline); // room there comes from other loops
    }
}

status_t Connection::RefuseSend(status_t status)
{
    // One episode until the output drains: a peer that stopped reading would otherwise start
    // one with every answer it is not given.
    NoteTurnedAway(TurnedAway::kUnreadOutput, status, !fRefusing);
    fRefusing = true;
    return status;
}

void Connection::QueueOutputLocked(const FrameParts& frame, size_t from, size_t claimed)
{
    if (fOut.Append(frame, from, claimed)) {
        if (auto owner = fOwner.lock())
            owner->WantWritable(this, true);
    }
}

bool Connection::HasPendingOutput()
{
    auto lock = fOut.Lock();
    return fOut.Bytes() > 0;
}

status_t Connection::FlushPending(bool* drained)
{
    auto lock = fOut.Lock();
    size_t before = fOut.Bytes();
    while (!fOut.Empty()) {
        // As many queued runs as one writev takes: a run of small frames goes with one call.
        iovec vectors[kMaxVectors];
        size_t offered;
        int count = fOut.Vectors(vectors, kMaxVectors, &offered);
        status_t error;
        size_t sent = fChannel.Write(vectors, count, &error);
        if (error != B_OK || (sent == 0 && fChannel.SocketEnded())) {
            fOut.Clear();
            BreakStream();
            fOut.NotifyRoom();
            return B_BAD_PORT_ID;
        }
        fOut.Consume(sent);
        if (sent < offered)
            break; // the socket is full
    }
    *drained = fOut.Empty();
    if (*drained) {
        fRefusing = false;
        if (auto owner = fOwner.lock())
            owner->WantWritable(this, false);
    }
    if (fOut.Bytes() < before)
        fOut.NotifyRoom();
    return B_OK;
}

bool Connection::DoorbellsTaken()
{
    // A pooled connection's writer takes the doorbells for its room itself.
    if (fUse != Use::kLooper)
        return true;
    // One of them may have said that there is room for output that waits, and whoever reads
    // here is the one who writes that output: it goes now, or nobody would ever ring again.
    if (!HasPendingOutput())
        return false;
    bool drained;
    (void)FlushPending(&drained);
    return true;
}

void Connection::RangForNothing()
{
    NoteTurnedAway(TurnedAway::kRingingForNothing, B_BAD_DATA, true);
    MarkBroken();
}

// --- Reading.

status_t Connection::ReadAvailable(bool* gotSome)
{
    return fReader.Fill(
        [this](char* into, size_t size, size_t* received) {
            status_t status = fChannel.Read(into, size, received);
            if (fChannel.Refused())
                fReader.Refuse(B_BAD_DATA);
            if (status == B_OK)
                return B_OK;
            MarkBroken();
            return B_BAD_PORT_ID;
        },
        gotSome);
}

void Connection::ReadingAllowed(bool allowed)
{
    if (auto owner = fOwner.lock())
        owner->WantReadable(this, allowed);
}

status_t Connection::WaitReadable(bigtime_t deadline, bigtime_t spin)
{
    // The socket may well be readable meanwhile, but nothing will be read from it before the
    // claim is granted.
    if (WaitingForBudget())
        return fReader.WaitGranted(deadline);
    // A short spin catches a reply that is microseconds away without putting this thread to
    // sleep, which is what a round trip mostly costs.
    if (spin > 0) {
        bigtime_t spinEnd = std::min(deadline, system_time() + spin);
        do {
            if (fChannel.ReadableNow())
                return B_OK;
        } while (system_time() < spinEnd);
    }
    // A pooled connection's thread waits for this connection alone.
    return fChannel.SleepReadable(deadline, fUse == Use::kPooled);
}

status_t Connection::SpinRead(bigtime_t spin, bool* received)
{
    *received = false;
    if (WaitingForBudget())
        return B_OK;
    bigtime_t spinEnd = system_time() + spin;
    do {
        // Through a ring, polling is a look at memory; the read comes once there is something.
        if (UsesRing() && !fChannel.RingReadable())
            continue;
        if (status_t status = ReadAvailable(received); status != B_OK || *received)
            return status;
        if (WaitingForBudget())
            return B_OK;
    } while (system_time() < spinEnd);
    return B_OK;
}

status_t ConnectToTeam(team_id team, uint64 instance, Connection::Use use,
                       std::shared_ptr<Connection>* out, bigtime_t deadline)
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
    if (status_t status = sys::ConnectUnixBefore(SocketPath(dir, team, instance), deadline, &fd);
        status != B_OK)
        return status;
    pid_t pid;
    uid_t uid;
    if (sys::PeerCredentials(fd.Get(), &pid, &uid) != B_OK || uid != geteuid() || pid != team)
        return B_PERMISSION_DENIED;
    std::unique_ptr<SharedRing> ring;
    if (SharedRingsWanted()) {
        // Sent before any frame, into an empty socket: it goes at once.
        sys::UniqueFd file;
        size_t sent = 0;
        if (SharedRing::Create(&ring, &file) != B_OK
            || sys::SendWithDescriptor(fd.Get(), kRingHello, file.Get(), &sent) != B_OK || sent != 1)
            return B_BAD_PORT_ID;
    }
    *out = std::make_shared<Connection>(std::move(fd), std::move(ring), team, use, instance);
    return B_OK;
}

bigtime_t ConnectDeadline(bigtime_t sendDeadline, bool onLoopThread)
{
    return onLoopThread ? std::min(sendDeadline, sys::DeadlineAfter(kLoopConnectWait)) : sendDeadline;
}

} // namespace kivel::platform
