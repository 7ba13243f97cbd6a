/*
 * Carries an answer back to the sender of a message by one of three routes: into a waiter in this
 * process, onto the queue of a looper found by its port, or as a frame on the connection the
 * message came in on. ReceiveMessage and MarkDeliveredLocally stamp a message's delivery data and
 * give it its route, and answering the message later calls Deliver on that route. When the replier
 * wants an answer to its own reply, Deliver sends first and then waits for that answer, each step
 * under its own timeout.
 */
#include "ReplyRoute.h"

#include <cstdlib>

#include "ConnectionPool.h"
#include "LooperCore.h"
#include "MessageData.h"
#include "MessageFormat.h"
#include "Tokens.h"

namespace kivel::platform {

namespace {

// Moves `from`, delivery state included, into `into`.
void Adopt(BMessage* into, BMessage&& from)
{
    into->what = from.what;
    // A swap rather than a copy: the old contents of `into`, its route included, end up in `from`
    // and last until that message is destroyed.
    std::swap(MessageAccess::Data(*into), MessageAccess::Data(from));
}

// The route a reply gets, so that it can be answered in turn.
std::shared_ptr<ReplyRoute> RouteForReply(const ReplyTarget& answersTo,
                                          const std::shared_ptr<LocalWaiter>& waiter)
{
    // A waiter takes precedence over a handler address. With neither, the reply carries no route
    // and cannot be answered.
    if (waiter)
        return MakeWaiterRoute(waiter);
    if (answersTo.mode != ReplyMode::kNone)
        return MakeLocalRoute(answersTo.mode, answersTo.port, answersTo.token);
    return nullptr;
}

status_t AwaitLocal(const std::shared_ptr<LocalWaiter>& waiter, bigtime_t replyTimeout,
                    BMessage* replyToReply)
{
    if (status_t status = waiter->Wait(sys::DeadlineAfter(replyTimeout)); status != B_OK)
        return status;
    // Read without the mutex: once `done` is set, a further Deliver returns B_DUPLICATE_REPLY
    // before it touches `reply`.
    Adopt(replyToReply, std::move(*waiter->reply));
    return B_OK;
}

// Answers a sender blocked in this process. The waiter is shared, so a sender that timed out can
// leave while this route still holds it; a late reply then lands in the waiter and goes away with
// it.
class WaiterRoute final : public ReplyRoute {
public:
    explicit WaiterRoute(std::shared_ptr<LocalWaiter> waiter)
        : ReplyRoute(ReplyMode::kWaiting), fWaiter(std::move(waiter))
    {
    }
    bool Remote() const override { return false; }

    status_t Deliver(const BMessage& reply, const ReplyTarget& answersTo, BMessage* replyToReply,
                     bigtime_t, bigtime_t replyTimeout) override
    {
        auto copy = std::make_unique<BMessage>(reply);
        std::shared_ptr<LocalWaiter> next = replyToReply ? std::make_shared<LocalWaiter>() : nullptr;
        MarkDeliveredLocally(copy.get(), RouteForReply(answersTo, next), true, answersTo.port,
                             answersTo.token);
        {
            std::lock_guard lock(fWaiter->mutex);
            // Test and set happen under one lock, so of two threads answering at once, one
            // delivers and the other gets B_DUPLICATE_REPLY.
            if (fWaiter->done)
                return B_DUPLICATE_REPLY;
            fWaiter->reply = std::move(copy);
            fWaiter->done = true;
        }
        fWaiter->ready.notify_all();
        return next ? AwaitLocal(next, replyTimeout, replyToReply) : B_OK;
    }

private:
    std::shared_ptr<LocalWaiter> fWaiter;
};

// Answers a handler of a looper in this process. It keeps the port, not the looper, and looks it
// up on delivery, so a looper that has gone by then gives B_BAD_PORT_ID.
class LocalRoute final : public ReplyRoute {
public:
    LocalRoute(ReplyMode mode, port_id port, int32 token)
        : ReplyRoute(mode), fPort(port), fToken(token)
    {
    }
    bool Remote() const override { return false; }

    status_t Deliver(const BMessage& reply, const ReplyTarget& answersTo, BMessage* replyToReply,
                     bigtime_t sendTimeout, bigtime_t replyTimeout) override
    {
        std::shared_ptr<LooperCore> target = LooperForPort(fPort);
        if (!target)
            return B_BAD_PORT_ID;
        auto copy = std::make_unique<BMessage>(reply);
        std::shared_ptr<LocalWaiter> next = replyToReply ? std::make_shared<LocalWaiter>() : nullptr;
        MarkDeliveredLocally(copy.get(), RouteForReply(answersTo, next), true, answersTo.port,
                             answersTo.token);
        // The send timeout covers only the posting; the reply timeout starts afterwards in
        // AwaitLocal. With 1 s and 2 s a caller may be held for about 3 s.
        if (status_t status = target->Post(std::move(copy), fToken, sys::DeadlineAfter(sendTimeout), true);
            status != B_OK)
            return status;
        return next ? AwaitLocal(next, replyTimeout, replyToReply) : B_OK;
    }

private:
    port_id fPort;
    int32 fToken;
};

// Answers over the connection the message arrived on, and shares ownership of it for as long as
// the message can still be answered.
class RemoteRoute final : public ReplyRoute {
public:
    RemoteRoute(std::shared_ptr<Connection> connection, const FrameHeader& received)
        : ReplyRoute(received.replyMode),
          fConnection(std::move(connection)),
          fSerial(received.serial),
          fReplyPort(received.replyPort),
          fReplyToken(received.replyToken)
    {
    }

    ~RemoteRoute() override
    {
        // A pooled connection lent to this route (its peer wanted an answer to its reply)
        // goes back to the pool when the route is done.
        if (fConnection->Usage() == Connection::Use::kPooled && Mode() == ReplyMode::kWaiting)
            ReleasePooledConnection(std::move(fConnection));
    }

    bool Remote() const override { return true; }

    status_t Deliver(const BMessage& reply, const ReplyTarget& answersTo, BMessage* replyToReply,
                     bigtime_t sendTimeout, bigtime_t replyTimeout) override
    {
        // The sender's reply address becomes the target, and its serial goes into inReplyTo. If a
        // request with serial 7 is answered by a frame with serial 12, that frame has inReplyTo 7,
        // and an answer to it must come with inReplyTo 12.
        FrameHeader header;
        header.kind = FrameKind::kReply;
        header.targetPort = fReplyPort;
        header.targetToken = fReplyToken;
        header.serial = NextSerial();
        header.inReplyTo = fSerial;
        if (replyToReply) {
            header.replyMode = ReplyMode::kWaiting;
        } else {
            header.replyMode = answersTo.mode;
            header.replyPort = answersTo.port;
            header.replyToken = answersTo.token;
        }
        // One buffer per thread, reused between replies. Nothing reads it after Send, so another
        // Deliver on this thread may overwrite it during the wait below.
        thread_local std::string frame;
        frame.clear();
        AppendFrame(header, reply, frame);

        // Whoever will hand us the answer must know we wait before the answer can come.
        // Every reader of a looper's connection is a looper's core.
        auto owner = std::static_pointer_cast<LooperCore>(fConnection->Owner());
        std::shared_ptr<Connection::Waiter> waiter;
        // A waiter is for threads other than the looper's own: they sleep while the loop thread
        // reads the connection. The loop thread cannot sleep here, as it would wait for itself, so
        // it pumps the connection further down. A pooled connection has no other reader and is
        // read directly.
        if (replyToReply && fConnection->Usage() == Connection::Use::kLooper
            && !(owner && owner->IsLoopThread())) {
            waiter = std::make_shared<Connection::Waiter>();
            fConnection->AddWaiter(header.serial, waiter);
        }
        if (status_t status = fConnection->Send(frame, sys::DeadlineAfter(sendTimeout)); status != B_OK) {
            // The frame did not go out as a whole, so no answer will be matched to this serial and
            // its entry must not stay behind.
            if (waiter)
                fConnection->RemoveWaiter(header.serial);
            return status;
        }
        if (!replyToReply)
            return B_OK;

        // Taken after Send, so time spent sending does not shorten the wait for the answer.
        bigtime_t deadline = sys::DeadlineAfter(replyTimeout);
        if (fConnection->Usage() == Connection::Use::kPooled) {
            bool keep;
            return AwaitReplyOnPooled(fConnection, header.serial, deadline, replyToReply, &keep);
        }
        if (!waiter)
            return owner ? owner->PumpForReply(fConnection, header.serial, deadline, replyToReply)
                         : B_BAD_PORT_ID;
        std::unique_lock lock(waiter->mutex);
        // `done` is tested before sleeping and after each wake-up, so an answer that came before
        // this point is not missed and a spurious wake-up does no harm.
        auto answered = [&] { return waiter->done; };
        if (deadline == B_INFINITE_TIMEOUT) {
            waiter->ready.wait(lock, answered);
        } else if (!waiter->ready.wait_for(lock, std::chrono::microseconds(std::max<bigtime_t>(0, deadline - system_time())), answered)) {
            // The waiter's mutex is let go before calling into the connection, so the two are not
            // held together.
            lock.unlock();
            fConnection->RemoveWaiter(header.serial);
            return B_TIMED_OUT;
        }
        if (waiter->message.empty())
            return B_BAD_PORT_ID; // the connection ended first
        // The frame is parsed here, on the waiting thread, not on the one that read it.
        return ReceiveMessage(fConnection, waiter->header, waiter->message.data(),
                              waiter->message.size(), replyToReply);
    }

private:
    std::shared_ptr<Connection> fConnection;
    uint64 fSerial;
    port_id fReplyPort;
    int32 fReplyToken;
};

// Unset or empty gives 50; other values are held to 0 through 10000. So "-5" gives 0, "20000"
// gives 10000, and text without a leading number, such as "abc", gives 0, which is not the
// default.
bigtime_t SpinFromEnvironment()
{
    const char* value = std::getenv("KIVEL_REPLY_SPIN_US");
    if (value == nullptr || *value == '\0')
        return 50;
    long long parsed = std::atoll(value);
    return parsed < 0 ? 0 : (parsed > 10000 ? 10000 : parsed);
}

} // namespace

// `deadline` is a point in time, not a duration. One already past is cut to a wait of 0, which
// still tests `done`, so an answer that is there counts as B_OK. The infinite case is kept apart
// because adding it to the clock would overflow.
status_t LocalWaiter::Wait(bigtime_t deadline)
{
    std::unique_lock lock(mutex);
    auto answered = [this] { return done; };
    if (deadline == B_INFINITE_TIMEOUT) {
        ready.wait(lock, answered);
        return B_OK;
    }
    bigtime_t left = deadline - system_time();
    if (left < 0)
        left = 0;
    return ready.wait_for(lock, std::chrono::microseconds(left), answered) ? B_OK : B_TIMED_OUT;
}

std::shared_ptr<ReplyRoute> MakeWaiterRoute(const std::shared_ptr<LocalWaiter>& waiter)
{
    return std::make_shared<WaiterRoute>(waiter);
}

std::shared_ptr<ReplyRoute> MakeLocalRoute(ReplyMode mode, port_id port, int32 token)
{
    return std::make_shared<LocalRoute>(mode, port, token);
}

std::shared_ptr<ReplyRoute> MakeRemoteRoute(const std::shared_ptr<Connection>& connection,
                                            const FrameHeader& received)
{
    return std::make_shared<RemoteRoute>(connection, received);
}

// Delivery data is written only once the body has parsed; on a parse error the caller gets the
// status and no route is set.
status_t ReceiveMessage(const std::shared_ptr<Connection>& connection, const FrameHeader& header,
                        const char* message, size_t size, BMessage* into)
{
    if (status_t status = ParseFlattened(message, size, *into); status != B_OK)
        return status;
    MessageData& data = MessageAccess::Data(*into);
    data.delivered = true;
    data.isReply = header.kind == FrameKind::kReply;
    data.replied = false;
    data.sourceRemote = true;
    data.senderTeam = connection->PeerTeam(); // from the socket, never from the frame
    data.senderInstance = connection->PeerInstance();
    data.replyPort = header.replyPort;
    data.replyToken = header.replyToken;
    data.previous.reset();
    // On a pooled connection only a sender that waits there can be answered: nobody reads it
    // for anything else, and its lease is the waiting reply's alone.
    bool answerable = header.replyMode != ReplyMode::kNone
                      && (connection->Usage() == Connection::Use::kLooper || header.replyMode == ReplyMode::kWaiting);
    // kWaiting gets a route on either kind of connection. Any other mode but kNone gets one on a
    // looper's connection and none on a pooled one.
    data.route = answerable ? MakeRemoteRoute(connection, header) : nullptr;
    return B_OK;
}

// The local counterpart of ReceiveMessage. It is applied to the copy being sent, never to the
// caller's message, and overwrites the delivery data that copy may have taken over from a message
// received earlier.
void MarkDeliveredLocally(BMessage* message, std::shared_ptr<ReplyRoute> route, bool isReply,
                          port_id replyPort, int32 replyToken)
{
    MessageData& data = MessageAccess::Data(*message);
    data.delivered = true;
    data.isReply = isReply;
    data.replied = false;
    data.sourceRemote = false;
    data.senderTeam = current_team();
    data.senderInstance = ProcessInstance();
    data.replyPort = replyPort;
    data.replyToken = replyToken;
    data.route = std::move(route);
}

// Reads the connection on the calling thread until the reply to `serial` turns up. Frames already
// buffered are used up before each wait, since no further readable event may come for them. On
// every failure `keepConnection` stays false; a timeout does not mark the connection broken, but a
// late reply may still arrive on it.
status_t AwaitReplyOnPooled(const std::shared_ptr<Connection>& connection, uint64 serial,
                            bigtime_t deadline, BMessage* reply, bool* keepConnection)
{
    *keepConnection = false;
    bool ended = false;
    for (;;) {
        FrameHeader header;
        const char* data;
        size_t size;
        status_t frameError = B_OK;
        while (connection->NextFrame(&header, &data, &size, &frameError)) {
            if (header.kind != FrameKind::kReply || header.inReplyTo != serial)
                continue; // a late answer to a request that timed out: nobody wants it now
            if (ReceiveMessage(connection, header, data, size, reply) != B_OK) {
                connection->MarkBroken();
                return B_BAD_REPLY;
            }
            // A reply that wants an answer keeps the connection (its route gives it back).
            *keepConnection = header.replyMode != ReplyMode::kWaiting;
            return B_OK;
        }
        // `ended` is acted on only after one more pass over the buffer. A peer that sends its
        // reply and closes at once is therefore still heard.
        if (frameError != B_OK || ended) {
            connection->MarkBroken();
            return B_BAD_PORT_ID;
        }
        if (status_t status = connection->WaitReadable(deadline, ReplySpinMicros()); status != B_OK)
            return status;
        ended = connection->ReadAvailable() != B_OK;
    }
}

bigtime_t ReplySpinMicros()
{
    // Measured: a waiting sender that polls this long before sleeping is usually still awake
    // when a quick reply comes, which saves the wake-up a round trip mostly consists of.
    static const bigtime_t spin = SpinFromEnvironment();
    return spin;
}

} // namespace kivel::platform
