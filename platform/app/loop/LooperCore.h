// The working part of a BLooper: its loop, and the parts the loop turns over.
//
//   LooperQueue    what is posted to the looper (bounded; LooperQueue.h)
//   LooperLock     the looper's lock (LooperLock.h)
//   ConnectionSet  the connections this looper reads (ConnectionSet.h)
//   PendingReplies the requests sent on them whose answers its handlers wait for
//   Listener       for the application's looper, the socket other processes connect to
//   Poller         what the loop sleeps on
//
// RunLoop is the loop, its phases in order in one function. A frame read from a connection is
// dispatched at once when it is for this looper, else offered to the queue of the looper it is
// for; a full queue stalls the connection it came on (ConnectionSet.h) until there is room.
// A looper with a FrameTap (FrameTap.h) offers it answers and the application's messages it
// serves before it builds a message from them.
//
// Kept apart from BLooper, and shared (by the BLooper, the looper table and whoever sends to
// it at the moment), so that senders in other threads can hold it and find it gone, instead
// of touching a deleted looper; its connections know it only weakly.
#ifndef KIVEL_PLATFORM_APP_LOOPER_CORE_H
#define KIVEL_PLATFORM_APP_LOOPER_CORE_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Connection.h"
#include "loop/AnswerReader.h"
#include "loop/ConnectionSet.h"
#include "loop/FrameTap.h"
#include "loop/Listener.h"
#include "Looper.h"
#include "loop/LooperLock.h"
#include "loop/LooperQueue.h"
#include "loop/PendingReplies.h"
#include "loop/Poller.h"
#include "loop/ReplyWaiter.h"

namespace kivel::platform {

class LooperCore final : public AnswerReader,
                         public RoomListener,
                         public std::enable_shared_from_this<LooperCore> {
public:
    LooperCore(BLooper* owner, int32 capacity);
    ~LooperCore();

    // The core of `looper`, for as long as the looper lives; SharedOf to hold it longer.
    static LooperCore* Of(const BLooper& looper) { return looper.fCore.get(); }
    static std::shared_ptr<LooperCore> SharedOf(const BLooper& looper) { return looper.fCore; }

    // Creates the loop's descriptors and enters the looper table. B_OK or why not.
    status_t Init();

    BLooper* Owner() const { return fOwner.load(std::memory_order_acquire); }
    port_id Port() const { return fPort; }
    thread_id Thread() const { return fThread.load(std::memory_order_acquire); }
    // Called by the thread that is to run the loop, with its own id.
    void SetThread(thread_id thread);
    // Whether the calling thread runs the loop of a looper that is not gone: what
    // LooperForThread(CurrentThread()) tells, without looking through every looper.
    static bool OnLoopThread();
    bool IsLoopThread() const override;

    // --- The queue, from any thread of this process (see LooperQueue::Post).
    status_t Post(std::unique_ptr<BMessage> message, int32 token, bigtime_t deadline);
    size_t QueueLength() const { return fQueue.Length(); }
    // Whether the loop's thread sleeps, waiting for its sockets or a post.
    bool Sleeping() const { return fQueue.Sleeping(); }
    // Another thread did the loop's work with its lock held (see serving::WorkDoneFor): the
    // gap to the loop's next message counts from now, and a loop whose spinning pays wakes to
    // poll through it, as after work of its own.
    void WorkDoneElsewhere();

    // --- The looper's lock. Lock fails (false), and LockWithTimeout gives B_BAD_VALUE, once
    // the looper is gone.
    bool Lock();
    status_t LockWithTimeout(bigtime_t timeout);
    void Unlock() { fLock.Unlock(); }
    bool IsLockedByCaller() const { return fLock.IsHeldByCaller(); }
    thread_id LockingThread() const { return fLock.Holder(); }
    int32 CountLocks() const { return fLock.Depth(); }

    // --- The looper's handlers; changed and read with the looper locked (BLooper's business).
    BMessage* fCurrentMessage = nullptr; // the message being dispatched
    std::vector<BHandler*> fHandlers;     // itself first
    BHandler* fPreferred = nullptr;

    // --- Running. RunLoop runs in the calling thread until RequestQuit; Detach then empties
    // the queue (answering B_NO_REPLY to whoever waits) and closes the connections.
    void RunLoop();
    void RequestQuit();
    bool QuitRequested() const { return fQuitting.load(std::memory_order_acquire); }
    // For a looper with a thread of its own: the thread says when the looper is gone.
    void MarkFinished();
    void WaitFinished();
    // Called by BLooper when it goes away.
    void Detach();

    // --- Connections. The application's looper listens for other processes; any looper keeps
    // connections to the teams it sends to when it wants their answers itself.
    status_t Listen(const std::string& socketPath);
    // After Listen, before the loop runs: takes connections on an inherited listening socket
    // too (Listener::Adopt).
    status_t AdoptListener(sys::UniqueFd socket);
    // From any thread.
    int32 AcceptedConnections() const { return fListener.Accepted(); }
    // `eventFd` (the application's, which outlives the loop) becomes readable on a quit signal.
    void WatchSignals(int eventFd);
    // A connect it has to make waits no longer than `sendDeadline`, the deadline of the send
    // it is for (ConnectDeadline).
    status_t ConnectionTo(team_id team, uint64 instance, bigtime_t sendDeadline,
                          std::shared_ptr<Connection>* out);
    void WantWritable(Connection* connection, bool writable) override;
    void WantReadable(Connection* connection, bool readable) override;
    // The application's looper spreads the connections it accepts over these loopers.
    void SetConnectionLoopers(std::vector<std::shared_ptr<LooperCore>> loopers);
    // This looper takes messages with `command` for the application's port (and its preferred
    // handler) on the connections it reads, and handles them itself.
    void ServeForApplication(port_id applicationPort, uint32 command);
    // The frames this looper reads are offered to `tap` first (FrameTap.h); null for none. Set
    // on the loop's thread, or before the loop runs; the tap must outlive the loop.
    void SetFrameTap(FrameTap* tap) { fTap = tap; }

    // --- Waiting for an answer on one of this looper's connections (AnswerReader.h):
    // ExpectReply before the request goes out, then AwaitReply, from any thread. In the loop's
    // own thread AwaitReply reads the connection itself; frames for others that come meanwhile
    // are queued for later, as far as the queues have room.
    status_t ExpectReply(const std::shared_ptr<Connection>& connection, uint64 serial,
                         std::shared_ptr<ReplyWaiter> waiter) override;
    void ForgetReply(Connection* connection, uint64 serial) override;
    status_t AwaitReply(const std::shared_ptr<Connection>& connection, uint64 serial,
                        ReplyWaiter& waiter, bigtime_t deadline, BMessage* into) override;

    // --- Requests sent on this looper's connections whose answers go to one of its handlers
    // (PendingReplies.h): from any thread.
    PendingReplies& HandlerReplies() { return fHandlerReplies; }

    void RoomAvailable() override;

private:
    class OwnConnectionPump;
    using Entry = ConnectionSet::Entry;
    // What to do with a frame for this looper: dispatch it now, or queue it (while a dispatch
    // waits for an answer on the loop's thread, which must not dispatch inside it).
    enum class Mode { kDispatch, kQueue };

    int WaitTimeout(bigtime_t now);
    // The connections that come through rings, polled by the loop itself (the socket tells
    // nothing of what a ring holds): those that may be read now and hold bytes are read; how
    // many. Before the loop sleeps, each asks to be woken (false: bytes came, do not sleep):
    // on the ring's futex when the loop sleeps on futexes (Poller.h), which it does when every
    // connection it reads has a ring, or is yet to say; else by a doorbell on the socket.
    int ServeRings();
    // Whether a polling turn looks at the sockets too (at `now`).
    bool SocketsDue(bigtime_t now);
    bool MaySleepOnFutexes();
    bool ArmRings(bool onFutexes);
    void DisarmRings();
    bool RingReadable(const Entry& entry) const;
    // Work came at `now`: the gap the loop waited in is over.
    void EndGap(bigtime_t now);
    void DispatchQueued();
    void DispatchItem(LooperQueue::Item& item);
    void Dispatch(std::unique_ptr<BMessage> message, int32 token);
    void HandleEvent(const epoll_event& event);
    void AcceptConnections();
    void ResumeStalled();
    // Drops the peers that stopped in the middle of a frame; when the next check is due.
    void DropStalledMidFrame(bigtime_t now);
    // After `entry` was read: when its peer, if it is mid-frame now, is due to be dropped.
    void NoteMidFrame(const Entry& entry);

    void ReadFrom(const std::shared_ptr<Entry>& entry);
    void FlushOutput(const std::shared_ptr<Entry>& entry);
    // Routes the whole frames `entry` holds until it stalls, closes or has none left: how many.
    int ServeFrames(const std::shared_ptr<Entry>& entry, Mode mode);
    // Whether the tap took the frame, asked with the looper locked.
    bool TapTakes(const std::shared_ptr<Connection>& connection, const FrameHeader& header, const char* data,
                  size_t size);
    // False when the frame was garbage and the connection is closed.
    bool RouteFrame(const std::shared_ptr<Entry>& entry, const FrameHeader& header,
                    const char* data, size_t size, Mode mode);
    void Offer(Entry& entry, const std::shared_ptr<LooperQueue>& queue,
               std::unique_ptr<BMessage> message, int32 token);
    // Hands the parked message on if its queue has room now, and resumes reading: true then.
    bool RetryParked(Entry& entry);
    status_t WaitForRoom(bigtime_t deadline);
    void Close(const std::shared_ptr<Entry>& entry, status_t why);

    std::shared_ptr<LooperQueue> SharedQueue() { return {shared_from_this(), &fQueue}; }

    std::atomic<BLooper*> fOwner;
    port_id fPort = -1;
    std::atomic<thread_id> fThread{-1};
    std::atomic<bool> fQuitting{false};
    std::atomic<bool> fDetached{false};
    std::atomic<bool> fRoomAvailable{false};
    std::atomic<bool> fBudgetGranted{false}; // a connection's peer may be mid-frame from now

    Poller fPoller; // before the parts that watch through it
    LooperQueue fQueue;
    LooperLock fLock;
    ConnectionSet fConnections{fPoller};
    PendingReplies fHandlerReplies;
    Listener fListener;
    int fSignalFd = -1; // the application's (see WatchSignals)

    // The loop's own.
    bigtime_t fLastActivity = 0;
    // The gap since the last work: open while the loop waits, with the spin chosen for it.
    AdaptiveSpin fLoopSpin;
    bool fGapOpen = false;
    bigtime_t fGapSpin = 0;
    std::atomic<bigtime_t> fWorkDoneElsewhereAt{0}; // set by WorkDoneElsewhere, taken by the loop
    std::atomic<bool> fLoopSpins{true};              // fLoopSpin.Spinning(), for other threads
    bigtime_t fNextMidFrameCheck = B_INFINITE_TIMEOUT; // no later than a peer is due to be dropped
    std::vector<std::shared_ptr<Entry>> fClosed; // kept until the turn no longer points at them
    std::vector<std::shared_ptr<Entry>> fEntries; // the set's entries, as of fEntriesVersion
    uint64 fEntriesVersion = ~0ull;
    bool fHasRings = false;
    bool fOnlyRings = false; // every connection speaks through a ring
    bigtime_t fNextSocketLook = 0; // while it polls through rings alone
    std::vector<sys::FutexWatch> fSleepWatches; // the rings' words, as armed for this sleep
    unsigned fSpinTurns = 0;
    std::vector<std::shared_ptr<LooperCore>> fConnectionLoopers;
    size_t fNextConnectionLooper = 0;
    std::atomic<port_id> fServedPort{-1};
    std::atomic<uint32> fServedCommand{0};
    FrameTap* fTap = nullptr;

    std::mutex fFinishMutex;
    std::condition_variable fFinishedCondition;
    bool fFinished = false;
};

// The process's loopers by port, so that a message aimed at a port (from a messenger or from
// another process) finds its looper, and a port whose looper is gone finds nothing.
port_id RegisterLooper(const std::shared_ptr<LooperCore>& core);
void UnregisterLooper(port_id port);
std::shared_ptr<LooperCore> LooperForPort(port_id port);
std::shared_ptr<LooperCore> LooperForThread(thread_id thread);

} // namespace kivel::platform

#endif
