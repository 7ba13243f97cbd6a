// What a looper's connection could not write at once, waiting for its loop to write it.
//
// A frame goes out in pieces (FrameParts); what the channel does not take is queued as runs of
// bytes: small pieces copied together, several frames' worth into one run, so that the loop
// writes a run of small frames with one call; large shared pieces by reference, kept alive by
// their owners until they are written. The queue holds at most its limit (kMaxPendingOutput)
// of unwritten bytes; a frame larger than the whole limit still goes once the queue is empty.
//
// Threads. Any thread may send, so everything but the constructor is under the queue's lock
// (Lock): a sender appends and waits for room with it, the loop takes the runs, consumes what
// the channel took and tells the waiting senders. The queue owns its copied runs and holds a
// reference to each shared one until that run is written or the queue is cleared.
#ifndef KIVEL_PLATFORM_TRANSPORT_OUTPUT_QUEUE_H
#define KIVEL_PLATFORM_TRANSPORT_OUTPUT_QUEUE_H

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <sys/uio.h>

#include "Frame.h"
#include "OS.h"

namespace kivel::platform {

// Output a slow peer may leave unread on a looper's connection before sends to it wait.
constexpr size_t kMaxPendingOutput = 64u * 1024u * 1024u;

class OutputQueue {
public:
    explicit OutputQueue(size_t limit = kMaxPendingOutput) : fLimit(limit) {}
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    std::unique_lock<std::mutex> Lock() { return std::unique_lock(fMutex); }

    // --- With the lock held.
    // Unwritten bytes, and whether any run waits.
    size_t Bytes() const { return fBytes; }
    bool Empty() const { return fRuns.empty(); }
    // Whether `size` more bytes fit under the limit behind what waits.
    bool Admits(size_t size) const { return fBytes + size <= fLimit; }
    // Queues the frame from byte `from` on; true when the queue held nothing before and does
    // now (whoever writes it is to be told).
    bool Append(const FrameParts& frame, size_t from);
    // The runs that wait, from the first unwritten byte, as at most `capacity` vectors for one
    // writev: how many, with the bytes they hold in `offered`. Valid until the next change.
    int Vectors(iovec* vectors, int capacity, size_t* offered) const;
    // The first `written` bytes of what Vectors gave are out; a run cut short keeps its rest.
    void Consume(size_t written);
    // Drops everything: the peer will never take it.
    void Clear();
    // Waits for room until the deadline, or a notice: the caller looks again either way.
    void WaitForRoom(std::unique_lock<std::mutex>& lock, bigtime_t deadline);

    // --- With or without the lock: wakes every sender waiting for room. A sender's check and
    // its wait are under the lock, so a caller that changed what it checks after taking the
    // lock cannot be missed.
    void NotifyRoom() { fRoom.notify_all(); }

private:
    // Bytes of its own (small pieces of frames, copied together) or a shared run.
    struct Run {
        std::string bytes;
        SharedBytes owner;
        const char* shared = nullptr;
        size_t sharedSize = 0;
        const char* Data() const { return shared != nullptr ? shared : bytes.data(); }
        size_t Size() const { return shared != nullptr ? sharedSize : bytes.size(); }
    };

    const size_t fLimit;
    std::mutex fMutex;
    std::condition_variable fRoom;
    // The first fFront bytes of the first run are written already.
    std::deque<Run> fRuns;
    size_t fFront = 0;
    size_t fBytes = 0; // unwritten bytes in fRuns
};

} // namespace kivel::platform

#endif
