// A looper's message queue: what is posted to the looper, in order, for its loop to dispatch.
//
// Everything in it is bounded. Messages count against the looper's capacity (its "port
// capacity"); two kinds of notice do not, because refusing them would lose them, and each has a
// single slot instead: the notices that answers will not come (a connection that carried
// requests was lost) gather in one entry, and a quit asked by a signal is queued at most once.
//
// Who finds the queue full waits, or is told to come back:
//  - a thread of this process posting (Post) waits for room until its deadline;
//  - a loop posting what it read from a peer (Offer) never waits, since it serves every other
//    connection too: it keeps the message, stops reading that peer, and is told through its
//    RoomListener when there is room, which is how a peer's flood ends up waiting in its own
//    socket instead of in this process's memory.
#ifndef KIVEL_PLATFORM_APP_LOOPER_QUEUE_H
#define KIVEL_PLATFORM_APP_LOOPER_QUEUE_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "Errors.h"
#include "OS.h"

class BMessage;

namespace kivel::platform {

class Poller;

// A loop that was turned away from a full queue. RoomAvailable comes once per refusal, from
// the thread that made room (or closed the queue), with no lock of the queue held.
class RoomListener {
public:
    virtual void RoomAvailable() = 0;

protected:
    ~RoomListener() = default;
};

// A handler whose answer will not come, and why (the status its connection ended with).
struct LostReply {
    int32 token;
    status_t why;
};

class LooperQueue {
public:
    struct Item {
        enum class Kind : uint8 { kMessage, kLostReplies, kQuitSignal };
        Kind kind = Kind::kMessage;
        std::unique_ptr<BMessage> message; // kMessage
        int32 token = -1;                  // kMessage: the handler's token
        std::vector<LostReply> lost;       // kLostReplies
    };

    // `poller` is woken when something is queued while the loop sleeps; it outlives the queue.
    LooperQueue(int32 capacity, Poller& poller);
    ~LooperQueue();

    // From any thread. `message` is the queue's from here on, queued or not (a message that is
    // not queued is deleted, and so answers B_NO_REPLY to a sender that waits). B_OK,
    // B_WOULD_BLOCK when still full at `deadline`, B_BAD_PORT_ID once closed.
    status_t Post(std::unique_ptr<BMessage> message, int32 token, bigtime_t deadline);
    // For a loop that read `message` from a peer: queues it, or leaves it with the caller and
    // answers B_WOULD_BLOCK (and `listener` hears when there is room). B_BAD_PORT_ID once closed
    // (the message is still the caller's).
    status_t Offer(std::unique_ptr<BMessage>& message, int32 token,
                   const std::weak_ptr<RoomListener>& listener);
    // The notices, never refused while open.
    void PostLostReplies(const std::vector<LostReply>& lost);
    void PostQuitSignal();

    // --- The loop's side.
    bool Take(Item* item);
    size_t Length() const { return fLength.load(std::memory_order_seq_cst); }
    // Before the loop sleeps: announces it and looks once more, so that a poster either sees
    // the announcement and wakes it, or posted early enough to be seen here. False (and no
    // sleep announced) when something is queued.
    bool PrepareToSleep();
    void Woke() { fSleeping.store(false, std::memory_order_relaxed); }
    // Whether the loop sleeps (between PrepareToSleep and Woke).
    bool Sleeping() const { return fSleeping.load(std::memory_order_seq_cst); }

    // The looper is gone: everything queued is deleted (answering B_NO_REPLY where owed), and
    // every later post fails with B_BAD_PORT_ID.
    void Close();

private:
    // Queues a message counted against the capacity; with the queue's lock held.
    void Append(std::unique_lock<std::mutex>& lock, std::unique_ptr<BMessage> message, int32 token);
    void Queued(std::unique_lock<std::mutex>& lock);

    const size_t fCapacity;
    Poller& fPoller;

    mutable std::mutex fMutex;
    std::condition_variable fSpace;
    std::deque<Item> fItems;
    size_t fMessages = 0;          // the items that count against the capacity
    Item* fLostReplies = nullptr;  // the queued kLostReplies item, which later notices join
    bool fQuitQueued = false;
    bool fClosed = false;
    // Loops turned away while full; one entry per loop, so as many as the process has loopers.
    std::vector<std::weak_ptr<RoomListener>> fWaitingForRoom;

    std::atomic<size_t> fLength{0};
    std::atomic<bool> fSleeping{false};
};

} // namespace kivel::platform

#endif
