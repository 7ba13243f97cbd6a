// The thread that reads one NATS connection and runs its subscriptions' callbacks itself.
//
// Left to itself, the NATS client reads each connection on a thread of its own and hands every
// message to another thread, one for each subscription, which runs the callback. That second
// hand-over, a sleeping thread's wake-up, was one of the largest parts of a request to another
// node, twice over: once for the request on the serving node, once for its answer on the
// sending one. So the client is given this reader as
// its event loop: the thread sleeps in epoll on the connection's socket, has the client read
// what came, and takes each message from the connection's subscriptions (synchronous ones,
// which only queue) and runs its callback at once.
//
// The client writes nothing by itself either, with an event loop: it asks for the socket to be
// watched for room instead. A thread that publishes through Publish writes what it sent before
// it returns, so a request leaves at once, from the thread that sent it (a forwarding loop
// holds its writes to the end of its turn, HoldWrites, to write what one turn brought in one
// go); what the client
// queues on its own (pings, subscriptions, what a reconnect sends again) is written by the
// reader thread when the socket has room.
//
// Destroying a message the client read wakes the client's collector thread when that has
// nothing else to collect: on this kind of machine a wake-up of another thread costs the waker
// more than the rest of a small message's work. So a reader destroys the messages of its own
// callbacks in batches (Release): it holds at most a few dozen small ones, and none for longer
// than a few milliseconds once no more come; a large one is destroyed at once.
//
// Thread-safe. Start before the connection is made, Stop after it is closed and before it is
// destroyed (and not from a callback); Add before messages can come for the subscription.
#ifndef KIVEL_DAEMON_NODES_NATS_READER_H
#define KIVEL_DAEMON_NODES_NATS_READER_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include <SupportDefs.h>

#include "Sys.h"

namespace kivel::relay::nodes {

class NatsReader {
public:
    using MessageCallback = std::function<void(natsMsg*)>; // owns the message it is given

    explicit NatsReader(std::string threadName) : fThreadName(std::move(threadName)) {}
    ~NatsReader(); // Stop()
    NatsReader(const NatsReader&) = delete;
    NatsReader& operator=(const NatsReader&) = delete;

    // Makes the epoll set and starts the thread; false with `problem` when it cannot.
    bool Start(std::string* problem);
    // Makes this reader the event loop of the connections made with `options`.
    natsStatus Install(natsOptions* options);
    // Messages of `subscription` (a synchronous one) go to `callback` (which must outlive the
    // reader's thread) on the reader's thread. With `noResponders`, the server's word that
    // nobody serves a request whose reply subject is the subscription's goes there too, as a
    // null message: a synchronous subscription takes it without its subject.
    void Add(natsSubscription* subscription, const MessageCallback* callback, bool noResponders = false);
    // No more messages of `subscription` are taken; the thread may still look at it once, so
    // it must stay alive until Stop.
    void Remove(natsSubscription* subscription);

    // Publishes with `publish` and writes what it queued before returning; or, while the
    // reader's thread is still handing out what came in one read of several messages, leaves
    // it to that thread, which writes it with whatever else was published meanwhile once the
    // read's messages are all handed out.
    template <typename Publishing>
    natsStatus Publish(natsConnection* connection, Publishing&& publish)
    {
        const NatsReader* outer = BeginWrites();
        natsStatus status = publish();
        EndWrites(outer, connection);
        return status;
    }

    void Stop();

    // While a thread holds its writes (a forwarding loop serving what one turn of it read),
    // what it publishes through Publish is written when it stops holding them (or once
    // kHeldPublishes wait), one write for each connection rather than one for each message:
    // many requests or answers at once then cost the socket, and the server that reads it, a
    // system call and a wake-up for them all. What is held was all ready at once: no request
    // waits for others to come. A thread that holds its writes must not wait for an answer to
    // what it published meanwhile.
    static void HoldWrites();
    static void WriteHeld();
    static constexpr size_t kHeldPublishes = 32;

    // Destroys `message`: at once, or with others a little later on a reader's thread.
    static void Release(natsMsg* message);

private:
    struct Taker {
        natsSubscription* subscription;
        const MessageCallback* callback;
        bool noResponders;
    };

    static natsStatus OnAttach(void** userData, void* loop, natsConnection* connection, natsSock socket);
    static natsStatus OnRead(void* userData, bool add);
    static natsStatus OnWrite(void* userData, bool add);
    static natsStatus OnDetach(void* userData);

    const NatsReader* BeginWrites();
    void EndWrites(const NatsReader* outer, natsConnection* connection);
    void Run();
    void TakeMessages(std::vector<Taker>& takers);
    // Watches the socket for room too while the client has something to write.
    void Rewatch();
    // Puts the socket in the epoll set while the client reads it, and takes it out when not.
    void Register(bool reading);
    void Write(natsConnection* connection);
    void Hold(natsMsg* message);
    void ReleaseHeld();

    std::string fThreadName;
    platform::sys::UniqueFd fEpoll;
    platform::sys::StopEvent fStopEvent;
    std::thread fThread;

    std::atomic<natsConnection*> fConnection{nullptr};
    std::atomic<bool> fWriteWanted{false};
    // The messages of the current read handed out so far, 0 once the reader's thread is done
    // with them: from the second on, the traffic is many messages at once, and a publish of
    // another thread's rides in the reader's next write.
    std::atomic<int> fHanding{0};
    std::mutex fWriteMutex;

    std::mutex fWatchMutex; // for what follows, and the epoll set's socket entry
    int fSocket = -1;
    bool fRegistered = false;
    uint32_t fWatched = 0; // the events the socket is watched for while it is in the set

    std::mutex fTakersMutex;
    std::vector<Taker> fTakers;
    std::atomic<uint64> fTakersVersion{0};

    // The reader's thread alone.
    std::vector<natsMsg*> fHeld;
    size_t fHeldBytes = 0;
};

} // namespace kivel::relay::nodes

#endif
