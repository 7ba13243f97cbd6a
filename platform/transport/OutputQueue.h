// What a looper's connection could not write at once, waiting for its loop to write it.
//
// A frame goes out in pieces (FrameParts); what the channel does not take is queued as runs of
// bytes: small pieces copied together, several frames' worth into one run, so that the loop
// writes a run of small frames with one call; large shared pieces by reference, kept alive by
// their owners until they are written. The queue holds at most its limit (kMaxPendingOutput)
// of unwritten bytes; a frame larger than the whole limit still goes once the queue is empty.
//
// Every byte queued is claimed from the process's OutputBudget, which all connections' queues
// share, and given back once written or dropped. A sender may claim room for a whole frame
// before it writes any of it (ClaimRoom): its Append then settles that claim with what is left
// to queue.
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
#include "OutputBudget.h"

namespace kivel::platform {

// Output a slow peer may leave unread on a looper's connection before sends to it wait.
constexpr size_t kMaxPendingOutput = 64u * 1024u * 1024u;

class OutputQueue {
public:
    // `budget` must outlive the queue.
    explicit OutputQueue(size_t limit = kMaxPendingOutput, OutputBudget& budget = ProcessOutputBudget())
        : fLimit(limit), fBudget(budget)
    {
    }
    ~OutputQueue() { Clear(); }
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    std::unique_lock<std::mutex> Lock() { return std::unique_lock(fMutex); }

    // --- With the lock held.
    // Unwritten bytes, and whether any run waits.
    size_t Bytes() const { return fBytes; }
    bool Empty() const { return fRuns.empty(); }
    // Whether `size` more bytes fit under the limit behind what waits.
    bool Admits(size_t size) const { return fBytes + size <= fLimit; }
    // Room for `size` bytes in the process's budget, claimed when they fit there (or nothing
    // else is claimed), for a frame about to be written or queued.
    bool ClaimRoom(size_t size) { return fBudget.TryClaim(size); }
    // Gives back a claim of ClaimRoom that nothing was queued for.
    void ReleaseRoom(size_t size) { fBudget.Release(size); }
    // Queues the frame from byte `from` on; `claimed` bytes were claimed for it with ClaimRoom
    // already, and what is queued is claimed (whether it fits or not) or given back to match.
    // True when the queue held nothing before and does now (whoever writes it is to be told).
    // Empty pieces (FrameParts::Grow(0) makes one) queue nothing.
    bool Append(const FrameParts& frame, size_t from, size_t claimed = 0);
    // The runs that wait, from the first unwritten byte, as at most `capacity` vectors for one
    // writev: how many, with the bytes they hold in `offered`. Valid until the next change.
    int Vectors(iovec* vectors, int capacity, size_t* offered) const;
    // The first `written` bytes of what Vectors gave are out; a run cut short keeps its rest.
    // Their claim goes back to the budget once their runs are freed.
    void Consume(size_t written);
    // Drops everything, claims too: the peer will never take it.
    void Clear();
    // Waits for room until the deadline, or a notice: the caller looks again either way.
    void WaitForRoom(std::unique_lock<std::mutex>& lock, bigtime_t deadline);
    // Waits, with the lock let go meanwhile, until `size` bytes may fit in the process's budget
    // (room there comes from other connections' loops), the deadline passes, or
    // InterruptBudgetWaits: the caller looks again either way.
    void WaitForBudget(std::unique_lock<std::mutex>& lock, size_t size, bigtime_t deadline);

    // --- With or without the lock: wakes every sender waiting for room. A sender's check and
    // its wait are under the lock, so a caller that changed what it checks after taking the
    // lock cannot be missed.
    void NotifyRoom() { fRoom.notify_all(); }
    // Ends every wait for room in the process's budget (every connection's): for a connection
    // that broke while its sender waited there. The others look again and go on waiting.
    void InterruptBudgetWaits() { fBudget.Interrupt(); }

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
    OutputBudget& fBudget;
    std::mutex fMutex;
    std::condition_variable fRoom;
    // The first fFront bytes of the first run are written already.
    std::deque<Run> fRuns;
    size_t fFront = 0;
    size_t fBytes = 0; // unwritten bytes in fRuns, all claimed from fBudget
};

} // namespace kivel::platform

#endif
