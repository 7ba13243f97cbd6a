// One stream connection between two processes, carrying frames both ways.
//
// A connection is used in one of two ways. A pooled one belongs, for the length of one
// synchronous send, to the thread that sends; it writes and waits for its reply itself, which
// spares the peer a wake-up of a third thread. A looper's one is watched by that looper's
// event loop, which reads every frame; any thread may write to it, and what the socket does
// not take at once is kept and written by the loop, so no writer ever blocks on a slow peer.
#ifndef KIVEL_PLATFORM_TRANSPORT_CONNECTION_H
#define KIVEL_PLATFORM_TRANSPORT_CONNECTION_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Errors.h"
#include "Frame.h"
#include "OS.h"
#include "Sys.h"

namespace kivel::platform {

class Connection;

// Whoever reads a looper's connection in its event loop: told when output waits for the
// socket to take it, so that the loop watches for room and writes the rest.
class ConnectionReader {
public:
    virtual void WantWritable(Connection* connection, bool writable) = 0;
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

// Output a slow peer may leave unread before further sends to it fail with B_WOULD_BLOCK.
constexpr size_t kMaxPendingOutput = 64u * 1024u * 1024u;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    enum class Use { kPooled, kLooper };

    // `peerInstance` is the process instance at the other end, 0 when it is not known.
    Connection(sys::UniqueFd fd, team_id peerTeam, Use use, uint64 peerInstance = 0);
    ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int Fd() const { return fFd.Get(); }
    team_id PeerTeam() const { return fPeerTeam; }
    uint64 PeerInstance() const { return fPeerInstance; }
    Use Usage() const { return fUse; }
    bool Broken() const { return fBroken.load(std::memory_order_acquire); }
    void MarkBroken();

    // A pooled connection writes the whole frame before it returns (B_TIMED_OUT at the
    // deadline, which leaves it broken). A looper's connection writes what it can and queues
    // the rest for its loop.
    status_t Send(const std::string& frame, bigtime_t deadline);

    // Reading, by whoever reads this connection (its loop, or its pooled user): takes what the
    // socket has without blocking. B_OK (maybe nothing new), or B_BAD_PORT_ID at end of stream.
    status_t ReadAvailable();
    // The next whole frame in what was read: true with its header and its message bytes, which
    // stay valid until the next call. False when none is complete yet; then `error` is B_OK,
    // or B_BAD_DATA when the peer sent something that is not a frame.
    bool NextFrame(FrameHeader* header, const char** message, size_t* size, status_t* error);
    // Waits until there is something to read, spinning `spin` microseconds before sleeping.
    status_t WaitReadable(bigtime_t deadline, bigtime_t spin);

    // The looper's loop side.
    void SetOwner(const std::shared_ptr<ConnectionReader>& owner) { fOwner = owner; }
    std::shared_ptr<ConnectionReader> Owner() const { return fOwner.lock(); }
    status_t FlushPending(bool* drained);

    void AddPending(uint64 serial, PendingReply pending);
    bool TakePending(uint64 serial);
    std::unordered_map<uint64, PendingReply> TakeAllPending();

    // Threads other than the reader that wait for a reply on this connection.
    struct Waiter {
        std::mutex mutex;
        std::condition_variable ready;
        bool done = false;
        std::string message; // the reply's flattened message
        FrameHeader header;
    };
    void AddWaiter(uint64 serial, const std::shared_ptr<Waiter>& waiter);
    void RemoveWaiter(uint64 serial);
    // Hands a reply frame to the thread waiting for it; false when none waits.
    bool OfferToWaiter(const FrameHeader& header, const char* message, size_t size);
    void FailWaiters();

private:
    status_t SendPooled(const std::string& frame, bigtime_t deadline);
    status_t SendFromLooper(const std::string& frame);

    sys::UniqueFd fFd;
    team_id fPeerTeam;
    uint64 fPeerInstance;
    Use fUse;
    std::atomic<bool> fBroken{false};
    std::weak_ptr<ConnectionReader> fOwner;

    // Input: bytes [fInStart, fInEnd) of fIn are read and not yet taken.
    std::unique_ptr<char[]> fIn;
    size_t fInCapacity = 0;
    size_t fInStart = 0;
    size_t fInEnd = 0;

    std::mutex fOutMutex;
    std::string fOut;

    std::mutex fPendingMutex;
    std::unordered_map<uint64, PendingReply> fPending;
    std::unordered_map<uint64, std::shared_ptr<Waiter>> fWaiters;
};

// Connects to the application of `team` in the runtime directory and checks that the peer is
// that team's process `instance` and this user: B_BAD_PORT_ID when that instance is gone,
// even if another process has its pid now.
status_t ConnectToTeam(team_id team, uint64 instance, Connection::Use use,
                       std::shared_ptr<Connection>* out);

uint64 NextSerial();

} // namespace kivel::platform

#endif
