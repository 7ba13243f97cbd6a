// One stream connection between two processes, carrying frames both ways.
//
// A connection is used in one of two ways. A pooled one belongs, for the length of one
// synchronous send, to the thread that sends; it writes and waits for its reply itself, which
// spares the peer a wake-up of a third thread. A looper's one is read by that looper's event
// loop (its owner, a ConnectionReader); any thread may write to it, and what the socket does
// not take at once is queued and written by the loop.
//
// Threads. Send, MarkBroken, Broken, MidFrameSince, StalledMidFrame and the table of pending
// replies: any thread. The reading side (ReadAvailable, NextFrame, WaitReadable,
// DiscardInput, InputStatistics) and FlushPending: the reader alone, that is the owner's loop
// thread, or the thread that holds a pooled connection.
//
// Input. Frames that fit in one read chunk are read into the connection's chunk buffer, as
// many as one read brings. A larger frame, once its length is known, gets a buffer of exactly
// its size: the bytes held so far are copied there once, and the rest is read straight into
// place, so a frame costs one copy of at most a chunk however large it is; whoever takes the
// frame may keep that very buffer (KeepTakenMessage), so its bytes are not copied again. That buffer's size is claimed from the
// process's FrameBudget first, and given back once the frame is whole; while the claim
// waits, the connection reads nothing (its peer waits in the socket) and tells its owner so
// (ConnectionReader::WantReadable). A declared length over kMaxFrameSize is refused before
// anything is claimed or allocated.
//
// Output. A frame goes out in pieces (FrameParts) with one writev as far as the socket takes
// it. A looper's connection queues at most kMaxPendingOutput unwritten bytes, small pieces
// copied together, large shared ones by reference; the loop writes what waits, several frames
// with one writev. A send that would go past the cap waits for the loop to make room, as long
// as its deadline allows, except on the owner's loop thread, which is the one that would make
// the room.
//
// Channel. A connection that this process made carries its frames through a SharedRing, and
// its socket carries only the ring's doorbells and the end of the stream; an accepted one
// learns from the first byte it reads whether its peer made a ring (which comes with it) or
// speaks over the socket alone. An accepting side never sends before it has read a frame, so
// it has learnt which by then. KIVEL_SHARED_RING=0 makes this process connect without rings.
#ifndef KIVEL_PLATFORM_TRANSPORT_CONNECTION_H
#define KIVEL_PLATFORM_TRANSPORT_CONNECTION_H

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "Errors.h"
#include "Frame.h"
#include "FrameBudget.h"
#include "OS.h"
#include "SharedRing.h"
#include "Sys.h"
#include "WaitPolicy.h"

namespace kivel::platform {

class Connection;

// Whoever reads a looper's connection in its event loop. The connection calls it to change
// what the loop watches the socket for; each call may come from any thread, and must do no
// more than that (no locks of the loop that are held while it calls into the connection).
class ConnectionReader {
public:
    // Output waits for the socket to take it (true), or all of it is out (false). The false
    // call is made under the connection's output lock, so that it cannot overtake a sender's
    // true; the loop need not make it itself.
    virtual void WantWritable(Connection* connection, bool writable) = 0;
    // The connection stops reading until it gets frame budget (false, from ReadAvailable on
    // the loop thread), or it may read again (true, from the thread that freed the budget).
    // Made with the budget's lock held. A loop that keeps watching a connection for input
    // while it waits would be woken for it again and again: it should stop watching it for
    // input, and hang-ups, until told true.
    virtual void WantReadable(Connection* connection, bool readable)
    {
        (void)connection;
        (void)readable;
    }
    // Whether the calling thread is the one that reads the connection.
    virtual bool IsLoopThread() const = 0;

protected:
    ~ConnectionReader() = default;
};

// A request sent on a looper's connection whose answer a handler waits for: if the
// connection is lost first, the kit tells that handler so.
struct PendingReply {
    port_id port;
    int32 token;
};

// Output a slow peer may leave unread on a looper's connection before sends to it wait.
constexpr size_t kMaxPendingOutput = 64u * 1024u * 1024u;
// How long a peer may take to send the rest of a frame it began: past it, the loop drops it.
// A frame of the largest size takes well under a second; this is for peers that stopped.
constexpr bigtime_t kMaxMidFrameTime = 30000000;
// The limit in force: kMaxMidFrameTime, unless KIVEL_MID_FRAME_LIMIT_US (microseconds, at most
// kMaxMidFrameTime) shortens it, for tests that cannot wait that long for a peer to be dropped.
bigtime_t MidFrameLimit();
// How long a connect made from a loop thread may wait for a listener that does not accept:
// the loop serves nobody else meanwhile. Also the wait of a connect that names no deadline.
constexpr bigtime_t kLoopConnectWait = 1000000;

class Connection final : public std::enable_shared_from_this<Connection>, private FrameBudget::Claimant {
public:
    enum class Use { kPooled, kLooper };

    // `fd` is a connected stream socket; the connection owns it. `peerInstance` is the process
    // instance at the other end, 0 when it is not known. Large frames are claimed from
    // `budget`, which must outlive the connection.
    Connection(sys::UniqueFd fd, team_id peerTeam, Use use, uint64 peerInstance = 0,
               FrameBudget& budget = ProcessFrameBudget());
    // A connection this process made, whose frames go through `ring` (already passed to the
    // peer); without one, through the socket.
    Connection(sys::UniqueFd fd, std::unique_ptr<SharedRing> ring, team_id peerTeam, Use use, uint64 peerInstance);
    ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int Fd() const { return fFd.Get(); }
    team_id PeerTeam() const { return fPeerTeam; }
    uint64 PeerInstance() const { return fPeerInstance; }
    Use Usage() const { return fUse; }
    bool Broken() const { return fBroken.load(std::memory_order_acquire); }
    // Ends the stream both ways (whoever polls it wakes) and fails senders waiting for room;
    // the descriptor stays open until the connection goes.
    void MarkBroken();

    // Sends one whole frame, or nothing the peer could take for one. A pooled connection
    // writes all of it before it returns (at the deadline: B_TIMED_OUT, which leaves it broken
    // when part of the frame went out). A looper's connection writes what the socket takes and
    // queues the rest for its loop; when the queue is full it waits for room until the
    // deadline (B_TIMED_OUT), except on the owner's loop thread (B_WOULD_BLOCK at once). Either
    // fails with B_WOULD_BLOCK when the deadline had passed before it could wait at all (a
    // zero timeout), and B_BAD_PORT_ID once broken.
    status_t Send(const FrameParts& frame, bigtime_t deadline);
    status_t Send(const std::string& frame, bigtime_t deadline);

    // Reading, by the reader: takes what the socket has without blocking. B_OK (maybe nothing
    // new: nothing came, or the connection waits for frame budget), or B_BAD_PORT_ID at the
    // end of the stream. The caller takes every whole frame with NextFrame before it reads
    // again, so what is held never exceeds one chunk, or one large frame.
    // `received`, when given, tells whether anything was read.
    status_t ReadAvailable(bool* received = nullptr);
    // The next whole frame in what was read: true with its header and its message bytes, which
    // stay valid until the next call of any reading function. False when none is complete yet;
    // then `error` is B_OK, or B_BAD_DATA when the peer sent something that is not a frame (a
    // length out of bounds, a malformed header), after which no frame comes any more.
    bool NextFrame(FrameHeader* header, const char** message, size_t* size, status_t* error);
    // Shared bytes holding the message of the frame NextFrame took last (`message`, `size` as
    // it gave them), valid after the next reading call: the frame's own buffer when it was read
    // into one (a large frame), which the connection then lets go of, else a copy.
    SharedBytes KeepTakenMessage(const char* message, size_t size);
    // Waits until there is something to read, spinning `spin` microseconds before sleeping;
    // while the connection waits for frame budget, waits for that instead. B_OK or B_TIMED_OUT.
    status_t WaitReadable(bigtime_t deadline, bigtime_t spin);
    // Reads what comes within `spin` microseconds, trying again and again without sleeping:
    // B_OK with `*received` telling whether anything came, or B_BAD_PORT_ID at the end of the
    // stream. Nothing is tried while the connection waits for frame budget.
    status_t SpinRead(bigtime_t spin, bool* received);
    // The ring side of reading (reader only). Whether frames come through a ring, or the
    // socket alone (neither: an accepted one not read yet); whether bytes wait in the ring;
    // before the reader sleeps, PrepareToSleep asks the writer to wake it as `how` says
    // (false: bytes came meanwhile, do not sleep), and Woke takes that back. A reader that
    // sleeps on the ring's futex waits for SleepWatch's word.
    bool UsesRing() const { return ChannelNow() == Channel::kRing; }
    bool UsesSocket() const { return ChannelNow() == Channel::kSocket; }
    bool RingReadable() const { return UsesRing() && fRing->Readable(); }
    bool PrepareToSleep(SharedRing::Sleep how = SharedRing::Sleep::kOnSocket)
    {
        return !UsesRing() || fRing->ArmReaderSleep(how);
    }
    sys::FutexWatch SleepWatch() const { return fRing->SleepWatch(); }
    void Woke()
    {
        if (UsesRing())
            fRing->DisarmReaderSleep();
    }
    // Whether output waits for room (through a ring, the room's doorbell comes as input).
    bool HasPendingOutput();
    // Empties the socket of doorbells without reading the ring (the reader, after an event on
    // the socket): false at its end, which the next read reports once the ring is empty.
    bool TakeDoorbells();
    // Whether reading waits for frame budget.
    bool WaitingForBudget() const { return fWaitingForBudget.load(std::memory_order_acquire); }
    // Frees the buffer of a large frame already taken, which otherwise stays until the next
    // reading call: for a reader that leaves the connection idle after a frame (a pooled one
    // going back to the pool, a loop that took just the reply it pumped for).
    void ReleaseTakenFrame();
    // Drops everything read and not taken, and gives back its budget: for the reader, when it
    // is done with a broken connection that others may still hold.
    void DiscardInput();

    // Since when (system_time) the connection has held part of a frame, 0 when it holds none.
    // A connection waiting for budget is not counted as mid-frame: its clock starts when its
    // claim is granted, since until then it is not its peer that is slow.
    bigtime_t MidFrameSince() const { return fMidFrameSince.load(std::memory_order_acquire); }
    // Whether it has been mid-frame longer than MidFrameLimit() at `now`: the loop drops such
    // a peer (it holds budget and a buffer, and will likely never finish). Time before
    // `notBefore` is not counted: a reader that left the connection unread meanwhile (its
    // messages had nowhere to go) kept the peer from sending.
    bool StalledMidFrame(bigtime_t now, bigtime_t notBefore = 0) const
    {
        bigtime_t since = MidFrameSince();
        return since != 0 && now - std::max(since, notBefore) > MidFrameLimit();
    }

    // How the reader's waits for answers on this connection went so far: whether they spin.
    // Made with `window` at the first call; the reader's own, like the rest of the input side.
    AdaptiveSpin& AnswerSpin(bigtime_t window)
    {
        if (!fAnswerSpin)
            fAnswerSpin.emplace(window);
        return *fAnswerSpin;
    }

    // What the reading side cost so far: buffers allocated and bytes copied within them.
    struct InputCounters {
        uint64 allocations = 0;
        uint64 bytesCopied = 0;
    };
    InputCounters InputStatistics() const { return fInCounters; }

    // The looper's loop side.
    void SetOwner(const std::shared_ptr<ConnectionReader>& owner) { fOwner = owner; }
    std::shared_ptr<ConnectionReader> Owner() const { return fOwner.lock(); }
    // Writes what waits, as far as the socket takes it, and wakes senders waiting for room.
    // `drained` tells whether all is out (then the owner's write interest is already off).
    status_t FlushPending(bool* drained);

    void AddPending(uint64 serial, PendingReply pending);
    bool TakePending(uint64 serial);
    std::unordered_map<uint64, PendingReply> TakeAllPending();

private:
    enum class Channel : uint8 { kSocket, kRing, kUndecided };
    Channel ChannelNow() const { return fChannel.load(std::memory_order_acquire); }

    // What the channel takes now of the frame from *sent on, moving *sent on: false when the
    // connection is broken. Under the output lock, or on a pooled connection's thread.
    bool SendWhatFits(const FrameParts& frame, size_t* sent);
    size_t WriteNow(iovec* vectors, int count, status_t* error);
    // Empties the socket of doorbells, and writes the output that waits when one came: false
    // at the socket's end.
    bool DrainSocket();
    // One read into `into`: from the ring, and when it has nothing, what the socket brings
    // (doorbells, the end of the stream). B_BAD_PORT_ID at the end of the stream.
    status_t ReadNow(char* into, size_t size, size_t* received);
    // The first bytes an accepted connection reads: the peer's ring, or its first frame.
    status_t ReadFirst(char* into, size_t size, size_t* received);
    void RingDoorbell();
    // Waits for the socket to become readable, the ring's doorbell asked for when there is one.
    status_t SleepReadable(bigtime_t deadline);

    status_t SendPooled(const FrameParts& frame, bigtime_t deadline);
    status_t SendFromLooper(const FrameParts& frame, bigtime_t deadline);
    // Ends the stream without taking the output lock; true for the call that broke it.
    bool BreakStream();
    void QueueOutputLocked(const FrameParts& frame, size_t from);

    // The reading side's steps (reader only).
    bool PrepareInput();
    void LeaveFrameBuffer();
    void ReleaseClaim();
    void NoteMidFrame();

    // FrameBudget::Claimant, under the budget's lock.
    void BudgetWaiting() override;
    void BudgetGranted() override;

    sys::UniqueFd fFd;
    team_id fPeerTeam;
    uint64 fPeerInstance;
    Use fUse;
    FrameBudget& fBudget;
    std::atomic<bool> fBroken{false};
    std::weak_ptr<ConnectionReader> fOwner;
    // Decided by the reader (an accepted connection's first read), before anything is sent.
    std::atomic<Channel> fChannel{Channel::kUndecided};
    std::unique_ptr<SharedRing> fRing;
    bool fSocketEnded = false; // the reader saw the socket's end: what the ring holds is the last

    // Input (reader only, but for the two atomics): bytes [fInStart, fInEnd) of fIn are read
    // and not yet taken. fIn is the chunk buffer, or while a large frame is read, fFrameBuffer.
    std::unique_ptr<char[]> fChunk;
    std::shared_ptr<char[]> fFrameBuffer; // shared with the message that keeps it, once taken
    char* fIn = nullptr;
    size_t fInCapacity = 0;
    size_t fInStart = 0;
    size_t fInEnd = 0;
    status_t fInError = B_OK;
    bool fClaimed = false; // a claim is made, granted or waiting
    std::atomic<bool> fWaitingForBudget{false};
    std::atomic<bigtime_t> fMidFrameSince{0};
    InputCounters fInCounters;
    std::optional<AdaptiveSpin> fAnswerSpin;

    // Output: queued runs of bytes, the first fOutFront bytes of the first one written already.
    // Each is bytes of its own (small pieces of frames, copied together) or a shared run.
    struct OutRun {
        std::string bytes;
        SharedBytes owner;
        const char* shared = nullptr;
        size_t sharedSize = 0;
        const char* Data() const { return shared != nullptr ? shared : bytes.data(); }
        size_t Size() const { return shared != nullptr ? sharedSize : bytes.size(); }
    };
    std::mutex fOutMutex;
    std::condition_variable fOutRoom;
    std::deque<OutRun> fOut;
    size_t fOutFront = 0;
    size_t fOutBytes = 0; // unwritten bytes in fOut

    std::mutex fPendingMutex;
    std::unordered_map<uint64, PendingReply> fPending;
};

// Connects to the application of `team` in the runtime directory and checks that the peer is
// that team's process `instance` and this user: B_BAD_PORT_ID when that instance is gone,
// even if another process has its pid now. The connect waits for a listener that does not
// accept until the deadline (B_TIMED_OUT; B_WOULD_BLOCK when it had passed already); without
// one, for kLoopConnectWait.
status_t ConnectToTeam(team_id team, uint64 instance, Connection::Use use,
                       std::shared_ptr<Connection>* out,
                       bigtime_t deadline = sys::DeadlineAfter(kLoopConnectWait));

// The deadline for the connect of a send whose own deadline is `sendDeadline`: no later than
// kLoopConnectWait from now when made on a loop thread.
bigtime_t ConnectDeadline(bigtime_t sendDeadline, bool onLoopThread);

// Whether connections this process makes carry their frames through a SharedRing
// (KIVEL_SHARED_RING, on unless "0").
bool SharedRingsWanted();

uint64 NextSerial();

} // namespace kivel::platform

#endif
