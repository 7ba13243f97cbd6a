/*
 * Hands a reply to another thread or looper in this process without going through a connection.
 * Both route classes send a copy of the reply, and that copy carries its own route, so an exchange
 * can go back and forth for any number of rounds. When the replier wants an answer in turn,
 * Deliver creates a fresh ReplyWaiter, ties it to the copy and then blocks on it.
 */
#include "loop/LocalRoutes.h"

#include "Message.h"
#include "loop/LooperCore.h"
#include "Sys.h"

namespace kivel::platform {

namespace {

// The route a reply gets, so that it can be answered in turn.
std::shared_ptr<ReplyRoute> RouteForReply(const ReplyTarget& answersTo,
                                          const std::shared_ptr<ReplyWaiter>& waiter)
{
    // A replier that waits comes first: the answer must wake it, even if answersTo also names a
    // handler.
    if (waiter)
        return MakeWaiterRoute(waiter);
    if (answersTo.mode != ReplyMode::kNone)
        return MakeLocalRoute(answersTo.mode, answersTo.port, answersTo.token);
    return nullptr;
}

// A copy of `reply` for a thread or looper of this process, answerable as `answersTo` says, or
// by `next` (the replier waiting for the answer to it).
std::unique_ptr<BMessage> LocalCopy(const BMessage& reply, const ReplyTarget& answersTo,
                                    const std::shared_ptr<ReplyWaiter>& next)
{
    auto copy = std::make_unique<BMessage>(reply);
    MarkDeliveredLocally(copy.get(), RouteForReply(answersTo, next), true, answersTo.port,
                         answersTo.token);
    return copy;
}

class WaiterRoute final : public ReplyRoute {
public:
    explicit WaiterRoute(std::shared_ptr<ReplyWaiter> waiter)
        : ReplyRoute(ReplyMode::kWaiting), fWaiter(std::move(waiter))
    {
    }
    bool Remote() const override { return false; }

    status_t Deliver(const BMessage& reply, const ReplyTarget& answersTo, BMessage* replyToReply,
                     bigtime_t, bigtime_t replyTimeout) override
    {
        // Made before the reply is handed over, since the answer may arrive before Wait begins.
        auto next = replyToReply ? std::make_shared<ReplyWaiter>() : nullptr;
        if (status_t status = fWaiter->Answer(LocalCopy(reply, answersTo, next)); status != B_OK)
            return status;
        // The reply timeout starts only here, so time spent delivering does not shorten it.
        return next ? next->Wait(sys::DeadlineAfter(replyTimeout), replyToReply) : B_OK;
    }

private:
    std::shared_ptr<ReplyWaiter> fWaiter;
};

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
        // Looked up at each delivery, because the route keeps only the port number: it does not
        // keep a looper alive, and one that has detached gives B_BAD_PORT_ID.
        std::shared_ptr<LooperCore> target = LooperForPort(fPort);
        if (!target)
            return B_BAD_PORT_ID;
        auto next = replyToReply ? std::make_shared<ReplyWaiter>() : nullptr;
        // B_OK means queued, not handled: the token is resolved at dispatch, and a handler gone by
        // then has its message dropped.
        if (status_t status = target->Post(LocalCopy(reply, answersTo, next), fToken,
                                           sys::DeadlineAfter(sendTimeout));
            status != B_OK)
            return status;
        return next ? next->Wait(sys::DeadlineAfter(replyTimeout), replyToReply) : B_OK;
    }

private:
    port_id fPort;
    int32 fToken;
};

} // namespace

std::shared_ptr<ReplyRoute> MakeWaiterRoute(const std::shared_ptr<ReplyWaiter>& waiter)
{
    return std::make_shared<WaiterRoute>(waiter);
}

std::shared_ptr<ReplyRoute> MakeLocalRoute(ReplyMode mode, port_id port, int32 token)
{
    return std::make_shared<LocalRoute>(mode, port, token);
}

} // namespace kivel::platform
