// One stream connection between two processes, carrying frames both ways.
//
// A connection is used in one of two ways. A pooled one belongs, for the length of one
// synchronous send, to the thread that sends; it writes and waits for its reply itself, which
// spares the peer a wake-up of a third thread. A looper's one is read by that looper's event
// loop (its owner, a ConnectionReader); any thread may write to it, and what the socket does
// not take at once is queued and written by the loop.
//
// It is made of three parts, each with a header of its own: the FrameReader (input: the bytes
// read, cut into frames, large frames' buffers and their claims on the FrameBudget), the
// OutputQueue (what a looper's connection could not write at once) and the Channel (a
// SharedRing or the socket alone, and the doorbells between the two sides). The connection
// owns all three and decides between them: which thread waits for what, when output waits,
// when the stream is over.
//
// Threads. Send, MarkBroken, Broken, MidFrameSince and StalledMidFrame: any thread. The reading side (ReadAvailable, NextFrame, WaitReadable,
// DiscardInput, InputStatistics) and FlushPending: the reader alone, that is the owner's loop
// thread, or the thread that holds a pooled connection.
//
// Input (FrameReader.h). While a large frame's claim on the budget waits, the connection reads
// nothing (its peer waits in the socket) and tells its owner so (ConnectionReader::WantReadable).
//
// Output (OutputQueue.h). A frame goes out in pieces (FrameParts) with one writev as far as the
// socket takes it. A looper's connection queues at most kMaxPendingOutput unwritten bytes, and
// all of the process's connections together at most their OutputBudget; the loop writes what
// waits, several frames with one writev. A send that would go past either cap waits for room
// (the loop's, or other connections' loops'), as long as its deadline allows, except on the
// owner's loop thread, which is the one that would make the room; each refusal is counted
// (TurnedAway.h).
//
// Channel (Channel.h). A connection that this process made carries its frames through a
// SharedRing; an accepted one learns from its first read whether its peer made one.
// KIVEL_SHARED_RING=0 makes this process connect without rings. A peer whose wake-ups and
// doorbells keep bringing nothing is dropped (EmptyWakes.h, counted in TurnedAway.h): the next
// read ends with B_BAD_DATA.
#ifndef KIVEL_PLATFORM_TRANSPORT_CONNECTION_H
#define KIVEL_PLATFORM_TRANSPORT_CONNECTION_H

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "Channel.h"
#include "Errors.h"
#include "Frame.h"
#include "FrameBudget.h"
#include "FrameReader.h"
#include "OS.h"
#include "OutputBudget.h"
#include "OutputQueue.h"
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

// How long a peer may take to send the rest of a frame it began: past it, the loop drops it.
// A frame of the largest size takes well under a second; this is for peers that stopped.
constexpr bigtime_t kMaxMidFrameTime = 30000000;
// The limit in force: kMaxMidFrameTime, unless KIVEL_MID_FRAME_LIMIT_US (microseconds, at most
// kMaxMidFrameTime) shortens it, for tests that cannot wait that long for a peer to be dropped.
bigtime_t MidFrameLimit();
// How long a connect made from a loop thread may wait for a listener that does not accept:
// the loop serves nobody else meanwhile. Also the wait of a connect that names no deadline.
constexpr bigtime_t kLoopConnectWait = 1000000;

class Connection final : public std::enable_shared_from_this<Connection>,
                         private FrameReader::Listener,
                         private Channel::Listener {
public:
    enum class Use { kPooled, kLooper };

    // `fd` is a connected stream socket; the connection owns it. `peerInstance` is the process
    // instance at the other end, 0 when it is not known. Large frames are claimed from
    // `budget`, queued output from `output`; both must outlive the connection.
    Connection(sys::UniqueFd fd, team_id peerTeam, Use use, uint64 peerInstance = 0,
               FrameBudget& budget = ProcessFrameBudget(), OutputBudget& output = ProcessOutputBudget());
    // A connection this process made, whose frames go through `ring` (already passed to the
    // peer); without one, through the socket.
    Connection(sys::UniqueFd fd, std::unique_ptr<SharedRing> ring, team_id peerTeam, Use use, uint64 peerInstance);
    ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int Fd() const { return fChannel.Fd(); }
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
    // queues the rest for its loop; when the queue is full (or the process's OutputBudget) it
    // waits for room until the deadline (B_TIMED_OUT), except on the owner's loop thread
    // (B_WOULD_BLOCK at once); each such refusal is counted (TurnedAway::kUnreadOutput). Either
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
    bool NextFrame(FrameHeader* header, const char** message, size_t* size, status_t* error)
    {
        return fReader.NextFrame(header, message, size, error);
    }
    // Shared bytes holding the message of the frame NextFrame took last (`message`, `size` as
    // it gave them), valid after the next reading call: the frame's own buffer when it was read
    // into one (a large frame), which the connection then lets go of, else a copy.
    SharedBytes KeepTakenMessage(const char* message, size_t size)
    {
        return fReader.KeepTakenMessage(message, size);
    }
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
    bool UsesRing() const { return fChannel.UsesRing(); }
    bool UsesSocket() const { return fChannel.KindNow() == Channel::Kind::kSocket; }
    bool RingReadable() const { return fChannel.RingReadable(); }
    bool PrepareToSleep(SharedRing::Sleep how = SharedRing::Sleep::kOnSocket) { return fChannel.ArmReaderSleep(how); }
    sys::FutexWatch SleepWatch() const { return fChannel.SleepWatch(); }
    void Woke() { fChannel.Woke(); }
    // Whether output waits for room (through a ring, the room's doorbell comes as input).
    bool HasPendingOutput();
    // Empties the socket of doorbells without reading the ring (the reader, after an event on
    // the socket): false at its end, which the next read reports once the ring is empty.
    bool TakeDoorbells() { return fChannel.TakeDoorbells(); }
    // Whether reading waits for frame budget.
    bool WaitingForBudget() const { return fReader.WaitingForBudget(); }
    // Frees the buffer of a large frame already taken, which otherwise stays until the next
    // reading call: for a reader that leaves the connection idle after a frame (a pooled one
    // going back to the pool, a loop that took just the reply it pumped for).
    void ReleaseTakenFrame() { fReader.ReleaseTakenFrame(); }
    // Drops everything read and not taken, and gives back its budget: for the reader, when it
    // is done with a broken connection that others may still hold.
    void DiscardInput() { fReader.Discard(); }

    // Since when (system_time) the connection has held part of a frame, 0 when it holds none.
    // A connection waiting for budget is not counted as mid-frame: its clock starts when its
    // claim is granted, since until then it is not its peer that is slow.
    bigtime_t MidFrameSince() const { return fReader.MidFrameSince(); }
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
    using InputCounters = FrameReader::Counters;
    InputCounters InputStatistics() const { return fReader.Statistics(); }

    // The looper's loop side.
    void SetOwner(const std::shared_ptr<ConnectionReader>& owner) { fOwner = owner; }
    std::shared_ptr<ConnectionReader> Owner() const { return fOwner.lock(); }
    // Writes what waits, as far as the socket takes it, and wakes senders waiting for room.
    // `drained` tells whether all is out (then the owner's write interest is already off).
    status_t FlushPending(bool* drained);

private:
    // What the channel takes now of the frame from *sent on, moving *sent on: false when the
    // connection is broken. Under the output lock, or on a pooled connection's thread.
    bool SendWhatFits(const FrameParts& frame, size_t* sent);

    status_t SendPooled(const FrameParts& frame, bigtime_t deadline);
    status_t SendFromLooper(const FrameParts& frame, bigtime_t deadline);
    // Ends the stream without taking the output lock; true for the call that broke it.
    bool BreakStream();
    // Queues the frame from byte `from` on (`claimed`: bytes claimed for it already), and has
    // the owner watch for writing when it is the first to wait. Under the output lock.
    void QueueOutputLocked(const FrameParts& frame, size_t from, size_t claimed);
    // A send refused for want of room, counted; `status` is what the sender is told. Under the
    // output lock.
    status_t RefuseSend(status_t status);

    // FrameReader::Listener, under the budget's lock.
    void ReadingAllowed(bool allowed) override;
    // Channel::Listener, on the reader's thread.
    bool DoorbellsTaken() override;
    void RangForNothing() override;

    team_id fPeerTeam;
    uint64 fPeerInstance;
    Use fUse;
    std::atomic<bool> fBroken{false};
    std::weak_ptr<ConnectionReader> fOwner;
    Channel fChannel;

    // Input (reader only, but for WaitingForBudget and MidFrameSince).
    FrameReader fReader;
    std::optional<AdaptiveSpin> fAnswerSpin;

    // Output, under its own lock.
    OutputQueue fOut;
    bool fRefusing = false; // a send was refused since the output last drained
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
