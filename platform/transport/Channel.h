// The way a connection's bytes go: through a SharedRing, with the socket carrying only the
// ring's doorbells and the end of the stream, or through the socket alone.
//
// A channel this process made is decided from the start (a ring, unless the process connects
// without them); an accepted one learns from the first byte it reads whether its peer made a
// ring (which comes with it) or speaks over the socket alone. An accepting side never sends
// before it has read a frame, so it has learnt which by then.
//
// A doorbell is rung only when the other side asked for it in the ring before it slept
// (SharedRing.h). One the reader takes may say that there is room for output that waits, and
// the reader is the one who writes that output: it tells its listener at once, or nobody would
// ever ring again.
//
// A peer may also ring for nothing: doorbells with nothing in the ring and no output waiting
// for room, or a sleep on the ring's futex that it took back without writing. The reader
// charges each such wake-up to the peer (EmptyWakes.h), and past the limit refuses its stream
// and tells its listener, which drops it.
//
// Threads. Fd, the kind, Shutdown: any thread. Write and WaitForRoom: one writer at a time (the
// connection's output lock, or the thread that holds a pooled connection). Everything else is
// the reader's (the owner's loop thread, or the pooled connection's thread), and so are the
// listener's calls. The channel owns the socket and the ring; Shutdown ends the stream both
// ways, the descriptor stays open until the channel goes.
#ifndef KIVEL_PLATFORM_TRANSPORT_CHANNEL_H
#define KIVEL_PLATFORM_TRANSPORT_CHANNEL_H

#include <atomic>
#include <memory>
#include <sys/uio.h>

#include "EmptyWakes.h"
#include "Errors.h"
#include "SharedRing.h"
#include "Sys.h"

namespace kivel::platform {

class Channel {
public:
    enum class Kind : uint8 { kSocket, kRing, kUndecided };

    // Told by the reader's thread that doorbells were taken from the socket: output that
    // waits for room is to be written now; false when none waited (nor was any to: a writer
    // that takes its own doorbells says true), which is charged to the peer as ringing for
    // nothing. And that the peer rang for nothing past the limit: it is to be dropped (the
    // channel is Refused already).
    class Listener {
    public:
        virtual bool DoorbellsTaken() = 0;
        virtual void RangForNothing() = 0;

    protected:
        ~Listener() = default;
    };

    // An accepted connection's socket: undecided until the first read.
    Channel(sys::UniqueFd socket, Listener* listener);
    // A connection this process made: through `ring` (already passed to the peer), or without
    // one through the socket.
    Channel(sys::UniqueFd socket, std::unique_ptr<SharedRing> ring, Listener* listener);
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    int Fd() const { return fSocket.Get(); }
    Kind KindNow() const { return fKind.load(std::memory_order_acquire); }
    bool UsesRing() const { return KindNow() == Kind::kRing; }
    // Ends the stream both ways: whoever polls the socket wakes.
    void Shutdown();

    // --- The writer. Hands over what the channel takes now of the runs: the bytes taken, and
    // in `error` B_OK or why nothing more will go (the peer is gone, the ring is spoilt). A ring
    // that is full asks the reader to ring for room; the reader is woken as it asked.
    size_t Write(iovec* vectors, int count, status_t* error);
    // A pooled writer that could not write all: waits until there may be room. B_OK, B_TIMED_OUT,
    // or another status when the peer is gone. Through a ring, the room's doorbells it takes
    // are none a wait for an answer needs, since only the same thread reads a pooled one.
    status_t WaitForRoom(bigtime_t deadline);

    // --- The reader. One read into `into`: from the ring, and when it has nothing, what the
    // socket brings (doorbells, the end of the stream). B_OK (maybe nothing), or B_BAD_PORT_ID
    // at the end of the stream; Refused tells, after any read, that the peer's bytes can be no
    // stream (a spoilt ring, a ring hello without a ring, a peer that rang for nothing too
    // often) and nothing more is to be read.
    status_t Read(char* into, size_t size, size_t* received);
    bool Refused() const { return fRefused; }
    // Empties the socket of doorbells without reading the ring (after an event on the socket):
    // false at its end, which the next read reports once the ring is empty.
    bool TakeDoorbells();
    // The reader saw the socket's end: what the ring holds is the last.
    bool SocketEnded() const { return fSocketEnded; }
    // Whether bytes wait now: a look at the ring, or a poll of the socket.
    bool ReadableNow() const;
    bool RingReadable() const { return UsesRing() && fRing->Readable(); }
    // Before the reader sleeps: asks the writer to wake it as `how` says (false: bytes came
    // meanwhile, do not sleep); Woke takes that back, and charges the peer a wake-up that
    // brought nothing. A reader that sleeps on the ring's futex waits for SleepWatch's word.
    bool ArmReaderSleep(SharedRing::Sleep how) { return !UsesRing() || fRing->ArmReaderSleep(how); }
    sys::FutexWatch SleepWatch() const { return fRing->SleepWatch(); }
    void Woke()
    {
        if (UsesRing() && fRing->DisarmReaderSleep() && !fRing->Readable())
            ChargeEmptyWake();
    }
    // Waits until there is something to read or the deadline (B_OK or B_TIMED_OUT). A reader
    // that waits for this channel `alone` sleeps on the ring's futex, which its writer wakes for
    // less than a doorbell costs, looking at the socket's end between slices; else on the socket.
    status_t SleepReadable(bigtime_t deadline, bool alone);

private:
    // Empties the socket of doorbells, telling the listener when one came: false at its end.
    bool DrainSocket();
    // The first bytes an accepted connection reads: the peer's ring, or its first frame.
    status_t ReadFirst(char* into, size_t size, size_t* received);
    void RingDoorbell();
    // A wake-up or doorbell of the peer that brought nothing; past the limit, refuses it.
    void ChargeEmptyWake();

    sys::UniqueFd fSocket;
    Listener* fListener;
    // Decided by the reader (an accepted connection's first read), before anything is sent.
    std::atomic<Kind> fKind;
    std::unique_ptr<SharedRing> fRing;
    bool fSocketEnded = false;
    bool fRefused = false;
    EmptyWakes fEmptyWakes;
};

} // namespace kivel::platform

#endif
