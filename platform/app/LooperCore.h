// The working part of a BLooper: its queue, its lock, its event loop and the connections
// that loop reads. Kept apart from BLooper so that senders in other threads can hold it
// (through the looper table) and find it gone, instead of touching a deleted looper.
#ifndef KIVEL_PLATFORM_APP_LOOPER_CORE_H
#define KIVEL_PLATFORM_APP_LOOPER_CORE_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Connection.h"
#include "Looper.h"
#include "Sys.h"

namespace kivel::platform {

class LooperCore : public ConnectionReader, public std::enable_shared_from_this<LooperCore> {
public:
    LooperCore(BLooper* owner, int32 capacity);
    ~LooperCore();

    // Creates the loop's descriptors and enters the looper table. B_OK or why not.
    status_t Init();

    BLooper* Owner() const { return fOwner.load(std::memory_order_acquire); }
    port_id Port() const { return fPort; }
    thread_id Thread() const { return fThread.load(std::memory_order_acquire); }
    bool IsLoopThread() const override;

    // --- Queue, from any thread. `message` is the looper's from here on, posted or not.
    // B_WOULD_BLOCK when the queue is full and `deadline` passes, B_BAD_PORT_ID once gone.
    status_t Post(std::unique_ptr<BMessage> message, int32 token, bigtime_t deadline,
                  bool obeyCapacity);
    size_t QueueLength() const;

    // --- The looper's lock.
    bool Lock();
    status_t LockWithTimeout(bigtime_t timeout);
    void Unlock();
    bool IsLockedByCaller() const;
    thread_id LockingThread() const;
    int32 CountLocks() const;

    // --- Running. RunLoop runs in the calling thread until Quit; afterwards the queue is
    // emptied (answering B_NO_REPLY to whoever waits) and the connections closed.
    void RunLoop();
    void RequestQuit();
    bool QuitRequested() const { return fQuitting.load(std::memory_order_acquire); }
    void SetThread(thread_id thread) { fThread.store(thread, std::memory_order_release); }

    // The message being dispatched, and whether its handler took it.
    BMessage* fCurrentMessage = nullptr;
    // The looper's handlers, itself first; changed with the looper locked.
    std::vector<BHandler*> fHandlers;
    BHandler* fPreferred = nullptr;

    // For a looper with a thread of its own: the thread says when the looper is gone.
    void MarkFinished();
    void WaitFinished();

    // --- Connections. The application's looper listens for other processes; any looper
    // keeps connections to the teams it sends to when it wants their replies itself.
    status_t Listen(const std::string& socketPath);
    void WatchSignals(int eventFd);
    status_t ConnectionTo(team_id team, uint64 instance, std::shared_ptr<Connection>* out);
    void WantWritable(Connection* connection, bool writable) override;
    // Reads one connection until the reply to `serial` is in (the looper's own thread only);
    // other frames that come meanwhile are queued for later.
    status_t PumpForReply(const std::shared_ptr<Connection>& connection, uint64 serial,
                          bigtime_t deadline, BMessage* reply);

    // The application's looper spreads the connections it accepts over these loopers.
    void SetConnectionLoopers(std::vector<std::shared_ptr<LooperCore>> loopers);
    // This looper takes messages with `command` for the application's port (and its
    // preferred handler) on the connections it reads, and handles them itself.
    void ServeForApplication(port_id applicationPort, uint32 command);

    // Called by BLooper when it goes away.
    void Detach();

private:
    struct Queued {
        std::unique_ptr<BMessage> message;
        int32 token;
    };

    void DispatchQueued();
    void Dispatch(std::unique_ptr<BMessage> message, int32 token);
    void WaitForWork();
    void HandleReadable(Connection* connection);
    // What to do with one received frame; `now` dispatches it here if it is ours. False when
    // the frame was garbage and the connection has been dropped.
    bool HandleFrame(const std::shared_ptr<Connection>& connection, const FrameHeader& header,
                     const char* message, size_t size, bool now);
    void AcceptConnections();
    void AddConnection(const std::shared_ptr<Connection>& connection);
    void CloseConnection(Connection* connection);
    void CollectClosed();
    void WakeLoop();

    std::atomic<BLooper*> fOwner;
    port_id fPort = -1;
    int32 fCapacity;
    std::atomic<thread_id> fThread{-1};
    std::atomic<bool> fQuitting{false};
    std::atomic<bool> fSleeping{false};
    std::atomic<bool> fDetached{false};

    mutable std::mutex fQueueMutex;
    std::condition_variable fQueueSpace;
    std::deque<Queued> fQueue;
    std::atomic<size_t> fQueueLength{0};

    // A recursive lock whose holder and depth can be asked for.
    mutable std::recursive_timed_mutex fLock;
    std::atomic<thread_id> fLockOwner{-1};
    int32 fLockCount = 0;

    sys::UniqueFd fEpoll;
    sys::UniqueFd fWake;
    sys::UniqueFd fListen;
    int fSignalFd = -1;

    std::mutex fConnectionsMutex;
    std::unordered_map<Connection*, std::shared_ptr<Connection>> fConnections;
    std::unordered_map<team_id, std::shared_ptr<Connection>> fOutgoing;
    std::vector<std::shared_ptr<Connection>> fClosed;
    bigtime_t fLastActivity = 0;

    std::vector<std::shared_ptr<LooperCore>> fConnectionLoopers; // loop thread only
    size_t fNextConnectionLooper = 0;
    std::atomic<port_id> fServedPort{-1};
    std::atomic<uint32> fServedCommand{0};

    std::mutex fFinishMutex;
    std::condition_variable fFinishedCondition;
    bool fFinished = false;
};

// How long the loop keeps polling after its last message before it sleeps, in microseconds.
bigtime_t LoopSpinMicros();

} // namespace kivel::platform

#endif
