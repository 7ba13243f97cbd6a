#include "Messenger.h"

#include "roster/Activation.h"
#include "ConnectionPool.h"
#include "message/MessageFrame.h"
#include "loop/HandlerTables.h"
#include "loop/LooperCore.h"
#include "message/MessageData.h"
#include "message/MessengerAddress.h"
#include "roster/Registration.h"
#include "loop/LocalRoutes.h"
#include "loop/ReplyRoute.h"
#include "loop/ReplyTarget.h"
#include "answers/ReplyHandler.h"
#include "RuntimeDir.h"
#include "roster/ProcessIdentity.h"

using namespace kivel::platform;

namespace {

// A failed synchronous send leaves an empty B_NO_REPLY in the reply, so that an answer from
// an earlier send is never taken for this one's.
status_t FailReply(BMessage* reply, status_t status)
{
    reply->MakeEmpty();
    reply->what = B_NO_REPLY;
    return status;
}

// Sends `frame` to `team` on a pooled connection of the caller's own, left in `connection`.
// An idle connection the peer closed since its last use fails at once, without anything sent:
// a fresh one then tells whether the target itself is gone.
status_t SendPooled(team_id team, uint64 instance, const FrameParts& frame, bigtime_t deadline,
                    std::shared_ptr<Connection>* connection)
{
    // A loop thread that waits for a connect holds up everything it serves: its connects are
    // bounded however long the send may take.
    bool onLoopThread = LooperCore::OnLoopThread();
    bigtime_t connectDeadline = ConnectDeadline(deadline, onLoopThread);
    bool reused;
    if (status_t status = AcquirePooledConnection(team, instance, connection, &reused, connectDeadline);
        status != B_OK)
        return status;
    status_t status = (*connection)->Send(frame, deadline);
    if (status == B_BAD_PORT_ID && reused) {
        // The peer closed this idle connection since we last used it; a fresh one tells
        // whether the target itself is gone.
        if (status = AcquirePooledConnection(team, instance, connection, &reused, connectDeadline);
            status != B_OK)
            return status;
        status = (*connection)->Send(frame, deadline);
    }
    return status;
}

// Gives a pooled connection back after a send that ended with `status`. One whose peer did not
// take the frame in time is left to close, even if nothing of it went out: whatever was sent
// next on it would wait behind the peer's backlog.
void ReleaseAfterSend(std::shared_ptr<Connection> connection, status_t status)
{
    if (status != B_TIMED_OUT && status != B_WOULD_BLOCK)
        ReleasePooledConnection(std::move(connection));
}

} // namespace

status_t kivel::platform::ReplyHandlerFor(const BMessenger& replyTo, BHandler** handler)
{
    *handler = replyTo.IsTargetLocal() ? replyTo.Target(nullptr) : nullptr;
    if (*handler == nullptr && MessengerAddress::Of(replyTo).team >= 0)
        return B_BAD_HANDLER;
    return B_OK;
}

BMessenger::BMessenger() : fTeam(-1), fPort(-1), fHandlerToken(-1), fInstance(0) {}

BMessenger::BMessenger(const char* signature, team_id team, status_t* result)
    : fTeam(-1), fPort(-1), fHandlerToken(-1), fInstance(0)
{
    status_t status;
    std::string dir;
    RegisteredApp app;
    if (signature == nullptr) {
        status = B_BAD_VALUE;
    } else if (team >= 0) {
        status = RuntimeDirectory(&dir);
        if (status == B_OK)
            status = ReadRegistration(dir, team, &app);
        if (status == B_OK && !SameSignature(app.info.signature, signature))
            status = B_MISMATCHED_VALUES;
        if (status != B_OK && status != B_MISMATCHED_VALUES)
            status = B_BAD_TEAM_ID;
    } else {
        status = RuntimeDirectory(&dir) == B_OK ? FindOrActivate(dir, signature, &app) : B_ERROR;
    }
    if (status == B_OK) {
        fTeam = app.info.team;
        fPort = app.info.port;
        fHandlerToken = kPreferredHandlerToken;
        fInstance = app.instance;
    }
    if (result != nullptr)
        *result = status;
}

BMessenger::BMessenger(const BHandler* handler, const BLooper* looper, status_t* result)
    : fTeam(-1), fPort(-1), fHandlerToken(-1), fInstance(0)
{
    status_t status = B_OK;
    if (handler != nullptr) {
        BLooper* owner = handler->Looper();
        if (owner == nullptr || (looper != nullptr && looper != owner)) {
            status = owner == nullptr ? B_BAD_HANDLER : B_MISMATCHED_VALUES;
        } else {
            fTeam = current_team();
            fPort = LooperCore::Of(*owner)->Port();
            fHandlerToken = HandlerTables::TokenOf(*handler);
            fInstance = ProcessInstance();
        }
    } else if (looper != nullptr) {
        fTeam = current_team();
        fPort = LooperCore::Of(*looper)->Port();
        fHandlerToken = kPreferredHandlerToken;
        fInstance = ProcessInstance();
    } else {
        status = B_BAD_VALUE;
    }
    if (result != nullptr)
        *result = status;
}

bool BMessenger::operator==(const BMessenger& other) const
{
    return fTeam == other.fTeam && fPort == other.fPort && fHandlerToken == other.fHandlerToken
           && fInstance == other.fInstance;
}

bool BMessenger::IsValid() const
{
    if (fTeam < 0 || fPort < 0)
        return false;
    if (IsTargetLocal())
        return LooperForPort(fPort) != nullptr;
    // The team's registration tells which process instance has its pid now: an earlier one
    // is gone, whatever runs under that pid.
    std::string dir;
    RegisteredApp app;
    return RuntimeDirectory(&dir) == B_OK && ReadRegistration(dir, fTeam, &app) == B_OK
           && app.info.port == fPort && app.instance == fInstance;
}

bool BMessenger::IsTargetLocal() const
{
    // A messenger from an earlier process of this pid names our team, but none of our loopers.
    return fTeam == ProcessTeam() && fInstance == ProcessInstance();
}

team_id BMessenger::Team() const
{
    return fTeam;
}

BHandler* BMessenger::Target(BLooper** looper) const
{
    BLooper* owner = nullptr;
    BHandler* handler = nullptr;
    if (IsTargetLocal()) {
        if (std::shared_ptr<LooperCore> core = LooperForPort(fPort)) {
            owner = core->Owner();
            if (fHandlerToken == kPreferredHandlerToken) {
                handler = owner;
            } else {
                handler = HandlerForToken(fHandlerToken);
                if (handler != nullptr && handler->Looper() != owner)
                    handler = nullptr;
            }
        }
    }
    if (looper != nullptr)
        *looper = owner;
    return handler;
}

bool BMessenger::LockTarget() const
{
    if (!IsTargetLocal())
        return false;
    std::shared_ptr<LooperCore> core = LooperForPort(fPort);
    return core && core->Lock();
}

status_t BMessenger::SendMessage(uint32 command, BHandler* replyTo) const
{
    BMessage message(command);
    return SendMessage(&message, replyTo, B_INFINITE_TIMEOUT);
}

status_t BMessenger::SendMessage(BMessage* message, BHandler* replyTo, bigtime_t timeout) const
{
    if (message == nullptr)
        return B_BAD_VALUE;
    if (fTeam < 0 || fPort < 0)
        return B_BAD_PORT_ID;
    std::shared_ptr<LooperCore> reader; // who takes the answers, when anyone here does
    ReplyTarget answersTo = AnswersGoTo(replyTo, &reader);

    if (IsTargetLocal()) {
        std::shared_ptr<LooperCore> target = LooperForPort(fPort);
        if (!target)
            return B_BAD_PORT_ID;
        auto copy = std::make_unique<BMessage>(*message);
        std::shared_ptr<ReplyRoute> route;
        if (reader)
            route = MakeLocalRoute(answersTo.mode, answersTo.port, answersTo.token);
        MarkDeliveredLocally(copy.get(), std::move(route), false, answersTo.port, answersTo.token);
        return target->Post(std::move(copy), fHandlerToken, sys::DeadlineAfter(timeout));
    }

    FrameHeader header;
    header.targetPort = fPort;
    header.targetToken = fHandlerToken;
    header.serial = NextSerial();
    ThreadFrameParts frame;

    if (reader) {
        // The answer will come on a connection that the replying looper reads itself.
        bigtime_t deadline = sys::DeadlineAfter(timeout);
        std::shared_ptr<Connection> connection;
        if (status_t status = reader->ConnectionTo(fTeam, fInstance, deadline, &connection);
            status != B_OK)
            return status;
        header.replyMode = answersTo.mode;
        header.replyPort = answersTo.port;
        header.replyToken = answersTo.token;
        AppendFrame(header, *message, *frame);
        if (answersTo.mode == ReplyMode::kHandler)
            reader->HandlerReplies().Add(connection.get(), header.serial, PendingReply{answersTo.port, answersTo.token});
        status_t status = connection->Send(*frame, deadline);
        if (status != B_OK)
            reader->HandlerReplies().Take(connection.get(), header.serial);
        return status;
    }

    // Nobody here could take an answer: send it on a pooled connection, expecting none.
    AppendFrame(header, *message, *frame);
    std::shared_ptr<Connection> connection;
    status_t status = SendPooled(fTeam, fInstance, *frame, sys::DeadlineAfter(timeout), &connection);
    ReleaseAfterSend(std::move(connection), status);
    return status;
}

status_t BMessenger::SendMessage(BMessage* message, BMessenger replyTo, bigtime_t timeout) const
{
    BHandler* handler;
    if (status_t status = ReplyHandlerFor(replyTo, &handler); status != B_OK)
        return status;
    return SendMessage(message, handler, timeout);
}

status_t BMessenger::SendMessage(uint32 command, BMessage* reply) const
{
    BMessage message(command);
    return SendMessage(&message, reply, B_INFINITE_TIMEOUT, B_INFINITE_TIMEOUT);
}

status_t BMessenger::SendMessage(BMessage* message, BMessage* reply, bigtime_t deliveryTimeout,
                                 bigtime_t replyTimeout) const
{
    if (message == nullptr || reply == nullptr)
        return B_BAD_VALUE;
    if (fTeam < 0 || fPort < 0)
        return FailReply(reply, B_BAD_PORT_ID);

    if (IsTargetLocal()) {
        std::shared_ptr<LooperCore> target = LooperForPort(fPort);
        if (!target)
            return FailReply(reply, B_BAD_PORT_ID);
        if (target->IsLoopThread())
            return FailReply(reply, B_MESSAGE_TO_SELF); // it could never answer while we wait
        auto waiter = std::make_shared<ReplyWaiter>();
        auto copy = std::make_unique<BMessage>(*message);
        MarkDeliveredLocally(copy.get(), MakeWaiterRoute(waiter), false, -1, -1);
        if (status_t status = target->Post(std::move(copy), fHandlerToken,
                                           sys::DeadlineAfter(deliveryTimeout));
            status != B_OK)
            return FailReply(reply, status);
        if (status_t status = waiter->Wait(sys::DeadlineAfter(replyTimeout), reply); status != B_OK)
            return FailReply(reply, status);
        return B_OK;
    }

    FrameHeader header;
    header.replyMode = ReplyMode::kWaiting;
    header.targetPort = fPort;
    header.targetToken = fHandlerToken;
    header.serial = NextSerial();
    std::shared_ptr<Connection> connection;
    status_t status;
    {
        ThreadFrameParts frame;
        AppendFrame(header, *message, *frame);
        status = SendPooled(fTeam, fInstance, *frame, sys::DeadlineAfter(deliveryTimeout), &connection);
    } // what the frame shared is let go before the wait
    if (status != B_OK) {
        ReleaseAfterSend(std::move(connection), status);
        return FailReply(reply, status);
    }

    bool keep = false;
    status = AwaitReplyOnPooled(connection, header.serial, sys::DeadlineAfter(replyTimeout), reply, &keep);
    if (status != B_OK)
        return FailReply(reply, status);
    if (keep)
        ReleasePooledConnection(std::move(connection));
    return B_OK;
}
