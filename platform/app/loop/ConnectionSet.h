// The connections one looper's loop reads: what it knows about each, and what the poller
// watches on each.
//
// Connections come in from the application's listener (each with its place under the
// process's cap) and go out to the teams this looper sends to when it wants their answers
// itself (Outgoing). For each, the set keeps
//  - the interest the poller has in it: reading, unless the loop stalled it because the queue
//    its next message goes to is full, or the connection waits for frame budget; writing,
//    while output waits for room in the socket. The two are kept apart, each changed alone. A
//    connection that is not to be read is not watched for reading at all, so that neither its
//    data nor its hang-up turns the loop: its peer waits in its own socket.
//  - the message that stalled it, parked until the queue has room (the loop's business).
//  - the threads that wait for an answer on it (ExpectReply): the loop hands each answer to
//    its waiter, and fails them all when the connection goes.
//
// Adding, finding the outgoing one, the interest in writing, the wait for budget and the waiters
// are for any thread; everything else is the loop's. The set's lock is never held while a
// connection is called into beyond its descriptor and identity, and no connection dies under
// it: a connection that gives back frame budget may be granted to another one of this set,
// whose interest changes then (SetReadable) under this same lock.
#ifndef KIVEL_PLATFORM_APP_CONNECTION_SET_H
#define KIVEL_PLATFORM_APP_CONNECTION_SET_H

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Connection.h"
#include "loop/Listener.h"
#include "loop/LooperQueue.h"
#include "loop/Poller.h"
#include "loop/ReplyWaiter.h"

namespace kivel::platform {

class ConnectionSet {
public:
    // The poller's tag for a connection is its entry: the loop goes from an event straight to
    // it, without the set's lock. Only the loop takes entries out, and it keeps those it took
    // out until no event of the turn can name them any more.
    struct Entry : std::enable_shared_from_this<Entry> {
        std::shared_ptr<Connection> connection;
        AcceptedSlot slot; // for an accepted connection: its place under the process's cap
        // Set once the entry is whole and in the set, before the poller can name it: whoever
        // reads the entry from an event first sees this (and so all that was done before).
        std::atomic<bool> added{false};
        // How many waiters wait, so that an answer nobody waits for costs no lock.
        std::atomic<int> waiting{0};

        // The loop's own.
        std::unique_ptr<BMessage> parked;   // read, and turned away by a full queue
        int32 parkedToken = -1;
        std::weak_ptr<LooperQueue> parkedFor;
        bool ended = false;  // its end was read: it closes once the frames before it are served
        bool closed = false; // taken out of the set, in this turn of the loop
        bigtime_t resumedAt = 0; // when the loop last resumed reading it after a stall

        // Under the set's mutex.
        bool stalled = false;
        bool writable = false;
        bool waitingForBudget = false;
        bool watched = false;
        std::unordered_map<uint64, std::shared_ptr<ReplyWaiter>> waiters;
    };

    // `poller` outlives the set.
    explicit ConnectionSet(Poller& poller) : fPoller(poller) {}

    // Watches `connection` for reading; B_BAD_PORT_ID once the set is closed.
    status_t Add(std::shared_ptr<Connection> connection, AcceptedSlot slot);
    // The connection this looper made to process `instance` of `team`, if it is still whole:
    // one to an earlier process with that pid does not count.
    std::shared_ptr<Connection> Outgoing(team_id team, uint64 instance);
    void SetOutgoing(team_id team, const std::shared_ptr<Connection>& connection);

    std::shared_ptr<Entry> Find(Connection* connection);
    // Every entry, for a loop that looks at the connections' rings itself; Version changes
    // whenever an entry comes or goes, so that the loop knows when to take the list again.
    std::vector<std::shared_ptr<Entry>> Entries();
    uint64 Version() const { return fVersion.load(std::memory_order_acquire); }
    // The entry a poller event names (its tag), if it is still the set's: for the loop alone.
    static std::shared_ptr<Entry> FromEvent(void* tag);
    // Takes it out (and out of the poller): its waiters and parked message are the caller's.
    std::shared_ptr<Entry> Remove(Connection* connection);
    // Takes them all out and refuses any more.
    std::vector<std::shared_ptr<Entry>> Close();

    void SetWritable(Connection* connection, bool writable);
    // How many connections have output waiting for room: for the loop, without the lock.
    int AwaitingRoom() const { return fAwaitingRoom.load(std::memory_order_acquire); }
    // The connection waits for frame budget (false), or may be read again (true).
    void SetReadable(Connection* connection, bool readable);
    void Stall(Entry& entry);
    void Resume(Entry& entry);
    // The stalled entries, for the loop to retry when a queue has room.
    std::vector<std::shared_ptr<Entry>> Stalled();
    // The entries whose peers have been mid-frame too long at `now` (Connection::StalledMidFrame,
    // not counting the time the loop left them unread), for the loop to drop; and when the next
    // of the others will be, B_INFINITE_TIMEOUT when none is mid-frame.
    bigtime_t StalledMidFrame(bigtime_t now, std::vector<std::shared_ptr<Entry>>* stalled);

    // A thread is about to wait for the answer to `serial` on `connection`: registered before
    // the request goes out, so that the answer cannot come first. B_BAD_PORT_ID when the
    // connection is no longer read here.
    status_t ExpectReply(Connection* connection, uint64 serial, std::shared_ptr<ReplyWaiter> waiter);
    void ForgetReply(Connection* connection, uint64 serial);
    // The waiter for an answer that came, if one waits.
    std::shared_ptr<ReplyWaiter> TakeWaiter(Entry& entry, uint64 serial);

private:
    void ApplyInterest(Entry& entry); // with fMutex held

    Poller& fPoller;
    std::mutex fMutex;
    std::atomic<uint64> fVersion{0};
    std::atomic<int> fAwaitingRoom{0}; // the entries that are `writable`, kept under fMutex
    bool fClosed = false;
    std::unordered_map<Connection*, std::shared_ptr<Entry>> fEntries;
    std::unordered_map<team_id, std::shared_ptr<Connection>> fOutgoing;
    std::vector<std::shared_ptr<Entry>> fStalled;
};

} // namespace kivel::platform

#endif
