#include "Connection.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "RuntimeDir.h"
#include "EnvSettings.h"

namespace kivel::platform {

namespace {

// What one read takes at most, and the buffer that frames up to this size are read into.
constexpr size_t kReadChunk = 64 * 1024;
// Frames smaller than this queued behind others are appended to the last one, so that the
// loop writes a run of small frames with one call.
constexpr size_t kCoalesceOutput = 64 * 1024;

// The longest a condition is waited on at once: a longer deadline is waited for in several
// turns, since the clock's own arithmetic overflows a few centuries ahead.
constexpr bigtime_t kLongestWait = 3600LL * 1000000;

bigtime_t Now()
{
    return std::max<bigtime_t>(1, system_time()); // 0 means "not mid-frame"
}

} // namespace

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
                       FrameBudget& budget)
    : fFd(std::move(fd)), fPeerTeam(peerTeam), fPeerInstance(peerInstance), fUse(use), fBudget(budget)
{
}

Connection::Connection(sys::UniqueFd fd, std::unique_ptr<SharedRing> ring, team_id peerTeam, Use use,
                       uint64 peerInstance)
    : fFd(std::move(fd)),
      fPeerTeam(peerTeam),
      fPeerInstance(peerInstance),
      fUse(use),
      fBudget(ProcessFrameBudget()),
      fChannel(ring ? Channel::kRing : Channel::kSocket),
      fRing(std::move(ring))
{
}

Connection::~Connection()
{
    ReleaseClaim();
}

bool Connection::BreakStream()
{
    if (fBroken.exchange(true, std::memory_order_acq_rel))
        return false;
    if (fFd.Valid())
        ::shutdown(fFd.Get(), SHUT_RDWR); // wakes anyone polling it; the descriptor stays ours
    return true;
}

void Connection::MarkBroken()
{
    if (!BreakStream())
        return;
    {
        // Taken so that a sender between its check of Broken() and its wait cannot miss this.
        std::lock_guard lock(fOutMutex);
    }
    fOutRoom.notify_all();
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

size_t Connection::WriteNow(iovec* vectors, int count, status_t* error)
{
    *error = B_OK;
    if (ChannelNow() != Channel::kRing) {
        size_t n;
        *error = sys::SendVectorsNow(fFd.Get(), vectors, count, &n);
        return *error == B_OK ? n : 0;
    }
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += vectors[i].iov_len;
    // What does not fit waits for the reader's doorbell, asked for before looking again:
    // room that comes meanwhile is used at once.
    size_t n = fRing->Write(vectors, count);
    while (n < total && !fRing->Corrupt() && !fRing->ArmWriterWait())
        n += fRing->Write(vectors, count, n);
    if (fRing->Corrupt()) {
        *error = B_BAD_DATA;
        return 0;
    }
    if (n == 0)
        return 0;
    switch (fRing->WriterMustWake()) {
    case SharedRing::Sleep::kAwake:
        break;
    case SharedRing::Sleep::kOnFutex:
        fRing->WakeReader();
        break;
    case SharedRing::Sleep::kOnSocket: {
        size_t rung;
        // A reader gone is told by the socket; a full socket holds doorbells enough.
        if (status_t status = sys::SendNow(fFd.Get(), &kDoorbell, 1, &rung); status != B_OK)
            *error = status;
        break;
    }
    }
    return n;
}

bool Connection::SendWhatFits(const FrameParts& frame, size_t* sent)
{
    iovec vectors[kMaxVectors];
    while (*sent < frame.Size()) {
        int count = frame.Vectors(*sent, vectors, kMaxVectors);
        status_t error;
        size_t n = WriteNow(vectors, count, &error);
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
        // Through a ring, room is rung at the socket; only this thread reads a pooled one, so
        // the doorbells it takes here are none that its wait for the answer needs.
        status_t status = B_OK;
        if (UsesRing()) {
            status = sys::PollUntil(fFd.Get(), POLLIN, deadline);
            char bells[64];
            size_t got;
            if (status == B_OK && sys::ReceiveNow(fFd.Get(), bells, sizeof bells, &got) != B_OK)
                status = B_BAD_PORT_ID;
        } else {
            status = sys::PollUntil(fFd.Get(), POLLOUT, deadline);
        }
        if (status != B_OK && status != B_TIMED_OUT) {
            MarkBroken();
            return B_BAD_PORT_ID;
        }
    }
}

status_t Connection::SendFromLooper(const FrameParts& frame, bigtime_t deadline)
{
    std::unique_lock lock(fOutMutex);
    for (bool waited = false;; waited = true) {
        if (Broken())
            return B_BAD_PORT_ID;
        if (fOutBytes == 0) {
            size_t sent = 0;
            if (!SendWhatFits(frame, &sent)) {
                if (BreakStream())
                    fOutRoom.notify_all();
                return B_BAD_PORT_ID;
            }
            if (sent < frame.Size())
                QueueOutputLocked(frame, sent);
            return B_OK;
        }
        // A frame larger than the whole cap still goes once the queue is empty.
        if (fOutBytes + frame.Size() <= kMaxPendingOutput) {
            QueueOutputLocked(frame, 0);
            return B_OK;
        }
        // The queue is full. Its owner's loop thread must not wait: it is the one that empties
        // it, so it would wait for ever. A connection with no loop yet has nobody to empty it.
        if (std::shared_ptr<ConnectionReader> owner = fOwner.lock(); !owner || owner->IsLoopThread())
            return B_WOULD_BLOCK;
        if (Passed(deadline))
            return waited ? B_TIMED_OUT : B_WOULD_BLOCK;
        if (deadline == B_INFINITE_TIMEOUT)
            fOutRoom.wait(lock);
        else
            fOutRoom.wait_for(lock, std::chrono::microseconds(std::min(deadline - system_time(), kLongestWait)));
    }
}

void Connection::QueueOutputLocked(const FrameParts& frame, size_t from)
{
    bool wasEmpty = fOutBytes == 0;
    size_t at = 0;
    for (const FrameParts::Piece& piece : frame.Pieces()) {
        size_t end = at + piece.size;
        if (from < end) {
            size_t skip = from > at ? from - at : 0;
            const char* data = frame.PieceData(piece) + skip;
            size_t size = piece.size - skip;
            if (piece.owner && size >= kSharedPieceMinimum) {
                // Kept by reference: the bytes stay where they are until the loop writes them.
                OutRun& run = fOut.emplace_back();
                run.owner = piece.owner;
                run.shared = data;
                run.sharedSize = size;
            } else if (!fOut.empty() && fOut.back().shared == nullptr && fOut.back().bytes.size() < kCoalesceOutput
                       && size < kCoalesceOutput) {
                // The first run may be being written already (fOutFront): appending to it is still fine.
                fOut.back().bytes.append(data, size);
            } else {
                fOut.emplace_back().bytes.assign(data, size);
            }
            fOutBytes += size;
        }
        at = end;
    }
    if (wasEmpty && fOutBytes > 0) {
        if (auto owner = fOwner.lock())
            owner->WantWritable(this, true);
    }
}

bool Connection::HasPendingOutput()
{
    std::lock_guard lock(fOutMutex);
    return fOutBytes > 0;
}

status_t Connection::FlushPending(bool* drained)
{
    std::lock_guard lock(fOutMutex);
    size_t before = fOutBytes;
    while (!fOut.empty()) {
        // As many queued runs as one writev takes: a run of small frames goes with one call.
        iovec vectors[kMaxVectors];
        int count = 0;
        size_t offered = 0;
        for (auto run = fOut.begin(); run != fOut.end() && count < kMaxVectors; ++run, ++count) {
            size_t skip = count == 0 ? fOutFront : 0;
            vectors[count].iov_base = const_cast<char*>(run->Data() + skip);
            vectors[count].iov_len = run->Size() - skip;
            offered += vectors[count].iov_len;
        }
        status_t error;
        size_t sent = WriteNow(vectors, count, &error);
        if (error != B_OK || (sent == 0 && fSocketEnded)) {
            fOut.clear();
            fOutFront = fOutBytes = 0;
            BreakStream();
            fOutRoom.notify_all();
            return B_BAD_PORT_ID;
        }
        fOutBytes -= sent;
        for (size_t left = sent; left > 0;) {
            size_t rest = fOut.front().Size() - fOutFront;
            if (left < rest) {
                fOutFront += left;
                break;
            }
            left -= rest;
            fOut.pop_front();
            fOutFront = 0;
        }
        if (sent < offered)
            break; // the socket is full
    }
    *drained = fOut.empty();
    if (*drained) {
        if (auto owner = fOwner.lock())
            owner->WantWritable(this, false);
    }
    if (fOutBytes < before)
        fOutRoom.notify_all();
    return B_OK;
}

// --- Reading.

bool Connection::PrepareInput()
{
    if (fInError != B_OK || fWaitingForBudget.load(std::memory_order_acquire))
        return false;
    if (fInStart == fInEnd) {
        LeaveFrameBuffer();
        fInStart = fInEnd = 0;
    }
    if (fFrameBuffer)
        return fInEnd < fInCapacity; // the rest of the large frame
    if (!fChunk) {
        fChunk.reset(new char[kReadChunk]);
        fIn = fChunk.get();
        fInCapacity = kReadChunk;
        fInCounters.allocations++;
    }
    size_t held = fInEnd - fInStart;
    size_t needed = kFrameLengthSize; // from fInStart, for the frame begun there
    if (held >= kFrameLengthSize) {
        uint32 length;
        if (!ReadFrameLength(fIn + fInStart, &length)) {
            fInError = B_BAD_DATA; // refused before anything is claimed or allocated
            return false;
        }
        needed = kFrameLengthSize + length;
        if (held >= needed)
            return fInEnd < fInCapacity; // complete: the caller has not taken it yet
        if (needed > kReadChunk) {
            if (!fClaimed) {
                fClaimed = true;
                if (!fBudget.Claim(this, needed))
                    return false; // BudgetWaiting has told the owner
                fMidFrameSince.store(Now(), std::memory_order_release);
            }
            fFrameBuffer = NewBytes(needed);
            fInCounters.allocations++;
            std::memcpy(fFrameBuffer.get(), fIn + fInStart, held);
            fInCounters.bytesCopied += held;
            fIn = fFrameBuffer.get();
            fInCapacity = needed;
            fInStart = 0;
            fInEnd = held;
            return true;
        }
    }
    if (fInCapacity - fInStart < needed) {
        // The frame begun at fInStart would run past the chunk's end: move it to the front.
        // What is moved is less than one frame of at most a chunk.
        size_t used = fInEnd - fInStart;
        std::memmove(fIn, fIn + fInStart, used);
        fInCounters.bytesCopied += used;
        fInStart = 0;
        fInEnd = used;
    }
    return fInEnd < fInCapacity;
}

status_t Connection::ReadAvailable(bool* gotSome)
{
    if (gotSome != nullptr)
        *gotSome = false;
    if (!PrepareInput())
        return B_OK; // refused input (NextFrame says so), a claim waiting, or whole frames untaken
    // One read for the chunk: the caller takes its frames before reading again. A large frame
    // is read on until it is whole or the socket is empty, straight into its place.
    do {
        size_t received;
        if (ReadNow(fIn + fInEnd, fInCapacity - fInEnd, &received) != B_OK) {
            // The end of the stream, or worse. Whole frames read before it are still taken;
            // a large frame cut short never will be, and gives its budget back now.
            MarkBroken();
            if (fFrameBuffer) {
                LeaveFrameBuffer();
                fInStart = fInEnd = 0;
            }
            NoteMidFrame();
            return B_BAD_PORT_ID;
        }
        if (received == 0)
            break;
        fInEnd += received;
        if (gotSome != nullptr)
            *gotSome = true;
    } while (fFrameBuffer && fInEnd < fInCapacity);
    if (fFrameBuffer && fInEnd == fInCapacity)
        ReleaseClaim(); // whole now: no longer an incomplete frame, and it is taken next
    NoteMidFrame();
    return B_OK;
}

status_t Connection::ReadNow(char* into, size_t size, size_t* received)
{
    switch (ChannelNow()) {
    case Channel::kSocket:
        return sys::ReceiveNow(fFd.Get(), into, size, received);
    case Channel::kUndecided:
        return ReadFirst(into, size, received);
    case Channel::kRing:
        break;
    }
    // A large frame is taken a quarter of the ring at a time, the writer rung after each: it
    // fills the ring again while the rest is copied out, instead of waiting for all of it.
    size = std::min(size, SharedRing::kRingBytes / 4);
    for (int pass = 0;; ++pass) {
        *received = fRing->Read(into, size);
        if (fRing->Corrupt()) {
            fInError = B_BAD_DATA;
            return B_BAD_PORT_ID;
        }
        if (*received > 0) {
            if (fRing->ReaderMustRing())
                RingDoorbell();
            return B_OK;
        }
        if (pass > 0)
            break;
        // Nothing in the ring: what the socket has are doorbells, or its end. Emptied only
        // now, so that a reader polling the ring makes no call while bytes come. At its end,
        // the ring may still hold the last frames: it is read once more.
        if (!DrainSocket())
            fSocketEnded = true;
    }
    return fSocketEnded ? B_BAD_PORT_ID : B_OK;
}

status_t Connection::ReadFirst(char* into, size_t size, size_t* received)
{
    sys::UniqueFd file;
    if (status_t status = sys::ReceiveWithDescriptor(fFd.Get(), into, 1, received, &file); status != B_OK)
        return status;
    if (*received == 0)
        return B_OK;
    if (!file.Valid()) {
        // A peer without a ring: that byte begins its first frame, and the rest follows it.
        fChannel.store(Channel::kSocket, std::memory_order_release);
        size_t more = 0;
        status_t status = size > 1 ? sys::ReceiveNow(fFd.Get(), into + 1, size - 1, &more) : B_OK;
        *received += more;
        return status == B_BAD_PORT_ID && *received > 0 ? B_OK : status;
    }
    *received = 0;
    if (into[0] != kRingHello || SharedRing::Adopt(file.Get(), &fRing) != B_OK) {
        fInError = B_BAD_DATA;
        return B_OK;
    }
    fChannel.store(Channel::kRing, std::memory_order_release);
    return ReadNow(into, size, received);
}

bool Connection::DrainSocket()
{
    bool rung = false;
    bool open = true;
    for (;;) {
        char bells[64];
        size_t got;
        if (sys::ReceiveNow(fFd.Get(), bells, sizeof bells, &got) != B_OK) {
            open = false;
            break;
        }
        rung |= got > 0;
        if (got < sizeof bells)
            break;
    }
    // One of them may have said that there is room for output that waits, and whoever reads
    // here is the one who writes that output: it goes now, or nobody would ever ring again.
    if (rung && fUse == Use::kLooper) {
        bool drained;
        (void)FlushPending(&drained);
    }
    return open;
}

bool Connection::TakeDoorbells()
{
    if (DrainSocket())
        return true;
    fSocketEnded = true;
    return false;
}

void Connection::RingDoorbell()
{
    size_t rung;
    (void)sys::SendNow(fFd.Get(), &kDoorbell, 1, &rung); // a writer gone is told by its socket
}

void Connection::NoteMidFrame()
{
    bool holding = fInEnd > fInStart;
    if (!holding)
        fMidFrameSince.store(0, std::memory_order_release);
    else if (fMidFrameSince.load(std::memory_order_relaxed) == 0 && !fWaitingForBudget.load(std::memory_order_acquire))
        fMidFrameSince.store(Now(), std::memory_order_release);
}

bool Connection::NextFrame(FrameHeader* header, const char** message, size_t* size, status_t* error)
{
    *error = fInError;
    if (fInError != B_OK)
        return false;
    ReleaseTakenFrame(); // the previous call's bytes are no longer needed
    size_t available = fInEnd - fInStart;
    if (available < kFrameLengthSize)
        return false;
    uint32 length;
    if (!ReadFrameLength(fIn + fInStart, &length)) {
        *error = fInError = B_BAD_DATA;
        return false;
    }
    if (available < kFrameLengthSize + length)
        return false;
    const char* body = fIn + fInStart + kFrameLengthSize;
    if (status_t status = DecodeFrameHeader(body, length, header); status != B_OK) {
        *error = fInError = status;
        return false;
    }
    *message = body + kFrameHeaderSize;
    *size = length - kFrameHeaderSize;
    fInStart += kFrameLengthSize + length;
    // What follows in the buffer is the start of the next frame, come just now or earlier.
    fMidFrameSince.store(fInStart == fInEnd ? 0 : Now(), std::memory_order_release);
    return true;
}

SharedBytes Connection::KeepTakenMessage(const char* message, size_t size)
{
    if (fFrameBuffer && message >= fFrameBuffer.get() && message + size <= fFrameBuffer.get() + fInCapacity)
        return SharedBytes(fFrameBuffer, message); // it is never read into again
    std::shared_ptr<char[]> copy = NewBytes(size);
    if (size > 0)
        std::memcpy(copy.get(), message, size);
    return copy;
}

void Connection::ReleaseTakenFrame()
{
    if (fFrameBuffer && fInStart == fInEnd) {
        LeaveFrameBuffer();
        fInStart = fInEnd = 0;
    }
}

void Connection::LeaveFrameBuffer()
{
    if (!fFrameBuffer)
        return;
    fFrameBuffer.reset();
    ReleaseClaim();
    fIn = fChunk.get();
    fInCapacity = kReadChunk;
}

void Connection::ReleaseClaim()
{
    if (!fClaimed)
        return;
    fClaimed = false;
    fBudget.Release(this);
    fWaitingForBudget.store(false, std::memory_order_release);
}

void Connection::DiscardInput()
{
    fFrameBuffer.reset();
    fChunk.reset();
    fIn = nullptr;
    fInCapacity = fInStart = fInEnd = 0;
    ReleaseClaim();
    fMidFrameSince.store(0, std::memory_order_release);
}

void Connection::BudgetWaiting()
{
    fWaitingForBudget.store(true, std::memory_order_release);
    fMidFrameSince.store(0, std::memory_order_release);
    if (auto owner = fOwner.lock())
        owner->WantReadable(this, false);
}

void Connection::BudgetGranted()
{
    fMidFrameSince.store(Now(), std::memory_order_release);
    fWaitingForBudget.store(false, std::memory_order_release);
    if (auto owner = fOwner.lock())
        owner->WantReadable(this, true);
}

status_t Connection::WaitReadable(bigtime_t deadline, bigtime_t spin)
{
    // The socket may well be readable meanwhile, but nothing will be read from it before the
    // claim is granted.
    if (WaitingForBudget())
        return fBudget.WaitGranted(this, deadline);
    // A short spin catches a reply that is microseconds away without putting this thread to
    // sleep, which is what a round trip mostly costs.
    if (spin > 0) {
        bigtime_t spinEnd = std::min(deadline, system_time() + spin);
        do {
            if (UsesRing() ? fRing->Readable() : sys::PollUntil(fFd.Get(), POLLIN, 0) == B_OK)
                return B_OK;
        } while (system_time() < spinEnd);
    }
    return SleepReadable(deadline);
}

status_t Connection::SleepReadable(bigtime_t deadline)
{
    if (fUse == Use::kPooled && WaitPolicy::PooledSleepsOnFutex(UsesRing())) {
        // A pooled connection's thread waits for this connection alone: on the ring's futex,
        // which its writer wakes for less than a doorbell costs. The socket's end is looked at
        // between slices, so that a peer that died is noticed soon.
        while (fRing->ArmReaderSleep(SharedRing::Sleep::kOnFutex)) {
            bigtime_t left = deadline == B_INFINITE_TIMEOUT ? WaitPolicy::kPooledFutexSlice : deadline - system_time();
            if (left <= 0) {
                fRing->DisarmReaderSleep();
                return B_TIMED_OUT;
            }
            fRing->SleepOnFutex(std::min(left, WaitPolicy::kPooledFutexSlice));
            fRing->DisarmReaderSleep();
            if (fRing->Readable() || sys::PollUntil(fFd.Get(), POLLIN, 0) == B_OK)
                break;
        }
        return B_OK;
    }
    if (!PrepareToSleep())
        return B_OK;
    status_t status = sys::PollUntil(fFd.Get(), POLLIN, deadline);
    Woke();
    return status;
}

status_t Connection::SpinRead(bigtime_t spin, bool* received)
{
    *received = false;
    if (WaitingForBudget())
        return B_OK;
    bigtime_t spinEnd = system_time() + spin;
    do {
        // Through a ring, polling is a look at memory; the read comes once there is something.
        if (UsesRing() && !fRing->Readable())
            continue;
        if (status_t status = ReadAvailable(received); status != B_OK || *received)
            return status;
        if (WaitingForBudget())
            return B_OK;
    } while (system_time() < spinEnd);
    return B_OK;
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
