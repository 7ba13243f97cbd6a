// The bytes of one connection, both ways, in memory the two processes share: a ring for each
// direction in one sealed memory file that the connecting side makes and passes over the
// socket as it connects.
//
// Why: a round trip over a socket costs each hop a send and a receive in the kernel, which is
// most of what a relayed round trip costs when both ends are awake. Through the ring, a reader
// that polls finds the bytes without a system call, and a writer hands them over with a copy.
// The socket stays: it tells either side that the other is gone (its end of stream), and it
// carries the doorbell, one byte that wakes a reader sleeping on the socket, or a writer
// waiting for room.
//
// The doorbells are rung only when they are needed: a reader about to sleep says so in the
// ring (ArmReaderSleep) and looks again before it sleeps; a writer that wrote looks whether the
// reader sleeps (WriterMustWake) and takes that state back as it wakes it, so that one sleep
// gets one ring. Waiting for room goes the same way, the other way round.
//
// The peer may write anything into the shared memory: the positions it writes are checked
// before they are used (Corrupt), and bytes are copied out before anything reads them; the
// file's size is sealed, so the mapping cannot shrink under this process.
//
// One writer and one reader for each direction, each its own thread at a time (the
// connection's output lock and its reader).
#ifndef KIVEL_PLATFORM_TRANSPORT_SHARED_RING_H
#define KIVEL_PLATFORM_TRANSPORT_SHARED_RING_H

#include <memory>
#include <sys/uio.h>

#include "Errors.h"
#include "Sys.h"

namespace kivel::platform {

// The byte a connecting side sends first, with the ring's memory file passed along.
constexpr char kRingHello = 'R';
// The byte that wakes the other side.
constexpr char kDoorbell = 'D';

class SharedRing {
public:
    // Bytes of each direction's ring.
    static constexpr size_t kRingBytes = 256 * 1024;

    // The connecting side: a new ring, and the memory file to pass to the peer.
    static status_t Create(std::unique_ptr<SharedRing>* out, sys::UniqueFd* file);
    // The accepting side: the ring in the file the peer passed. B_BAD_DATA when it is not one.
    static status_t Adopt(int file, std::unique_ptr<SharedRing>* out);
    ~SharedRing();
    SharedRing(const SharedRing&) = delete;
    SharedRing& operator=(const SharedRing&) = delete;

    // --- Output. Copies what fits of the runs, from `skip` bytes into them: the bytes copied.
    size_t Write(const iovec* vectors, int count, size_t skip = 0);
    // How a reader sleeps: on the socket, to be rung with a doorbell byte, or on the ring's
    // futex, to be woken with a futex wake (cheaper on both sides, but the socket's end goes
    // unseen meanwhile, so such a sleep is cut into slices).
    enum class Sleep : uint32 { kAwake = 0, kOnSocket = 1, kOnFutex = 2 };
    // After a write: how the reader sleeps, and so must be woken (kAwake: not at all); each
    // sleep is told once.
    Sleep WriterMustWake();
    // The other side's wait for a futex wake.
    void WakeReader();
    // Nothing more fits: says that the writer waits for room, then looks again. True when
    // there is still no room (the reader will ring), false when room came meanwhile.
    bool ArmWriterWait();

    // --- Input. Copies out at most `size` bytes: how many.
    size_t Read(char* into, size_t size);
    bool Readable() const;
    // After a read: whether the writer waits for room and must be rung.
    bool ReaderMustRing();
    // About to sleep: says so, then looks again. True when it may sleep (nothing came), false
    // when bytes came meanwhile (and the reader stays awake).
    bool ArmReaderSleep(Sleep how = Sleep::kOnSocket);
    // Sleeps, after ArmReaderSleep(kOnFutex), until woken or `timeout` microseconds passed.
    void SleepOnFutex(bigtime_t timeout);
    // The same sleep's word, for a reader that waits on several at once (sys::FutexWaitAny).
    sys::FutexWatch SleepWatch() const;
    // Awake again: writers need not ring any more. True when the sleep asked for last had
    // been taken back by the other side (a writer that woke it, or a peer that wrote the word).
    bool DisarmReaderSleep();

    // The peer wrote positions that cannot be: nothing more is read or written.
    bool Corrupt() const { return fCorrupt; }

private:
    struct Control;
    struct Direction;
    SharedRing(void* base, bool creator);

    void* fBase;
    Direction* fOut;
    Direction* fIn;
    char* fOutBytes;
    char* fInBytes;
    // Each side's own position, kept here: the copy in shared memory is for the peer only.
    uint64 fOutTail = 0;
    uint64 fOutHeadSeen = 0; // the reader's position as this writer last looked at it
    uint64 fInHead = 0;
    uint32 fArmedAs = 0; // how the reader asked to be woken, 0 while it is awake
    bool fCorrupt = false;
};

} // namespace kivel::platform

#endif
