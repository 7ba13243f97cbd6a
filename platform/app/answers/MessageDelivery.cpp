// The delivery side of BMessage: what a received message knows of its sender, and answering it.
#include "Message.h"
#include "answers/ReplyHandler.h"
#include "loop/ReplyRoute.h"
#include "loop/ReplyTarget.h"
#include "message/MessageData.h"
#include "message/MessengerAddress.h"

using namespace kivel::platform;

namespace {

// Time a dying message gives its B_NO_REPLY to go out, so a destructor never hangs on a peer
// that stopped reading.
constexpr bigtime_t kNoReplySendTimeout = 1000000;

} // namespace

// Tells a sender still owed an answer that none will come. The null replyToReply makes Deliver
// return after sending, and the result is dropped because nobody is left to take it. `noReply` has
// no route of its own, so its destructor sends nothing further.
BMessage::~BMessage()
{
    if (!fData)
        return;
    std::shared_ptr<ReplyRoute> route = std::move(fData->route);
    if (route && !fData->replied && route->OwesAnswer()) {
        BMessage noReply(B_NO_REPLY);
        route->Deliver(noReply, ReplyTarget{}, nullptr, kNoReplySendTimeout, 0);
    }
}

bool BMessage::WasDelivered() const
{
    return fData->delivered;
}

// Turns false as soon as a reply has been attempted, even while the sender has yet to wake.
bool BMessage::IsSourceWaiting() const
{
    return fData->route && fData->route->Mode() == ReplyMode::kWaiting && !fData->replied;
}

bool BMessage::IsSourceRemote() const
{
    return fData->delivered && fData->sourceRemote;
}

bool BMessage::IsReply() const
{
    return fData->isReply;
}

const BMessage* BMessage::Previous() const
{
    return fData->previous.get();
}

BMessenger BMessage::ReturnAddress() const
{
    if (!fData->delivered)
        return BMessenger();
    // A sender that waits for its answer has no handler to aim at; its team is still told.
    if (fData->replyPort < 0)
        return MessengerAddress{fData->senderTeam, -1, -1, fData->senderInstance}.Messenger();
    return MessengerAddress{fData->senderTeam, fData->replyPort, fData->replyToken,
                                 fData->senderInstance}.Messenger();
}

status_t BMessage::SendReply(uint32 command, BHandler* replyTo)
{
    BMessage reply(command);
    return SendReply(&reply, replyTo, B_INFINITE_TIMEOUT);
}

status_t BMessage::SendReply(BMessage* reply, BHandler* replyTo, bigtime_t timeout)
{
    if (reply == nullptr)
        return B_BAD_VALUE;
    return AnswerMessage(*this, *reply, replyTo, timeout);
}

// The messenger is reduced to a handler of this process. One that names a team but no handler here
// gives B_BAD_HANDLER; an unset one gives a null handler and passes.
status_t BMessage::SendReply(BMessage* reply, BMessenger replyTo, bigtime_t timeout)
{
    if (reply == nullptr)
        return B_BAD_VALUE;
    BHandler* handler;
    if (status_t status = ReplyHandlerFor(replyTo, &handler); status != B_OK)
        return status;
    return SendReply(reply, handler, timeout);
}

status_t BMessage::SendReply(uint32 command, BMessage* replyToReply)
{
    BMessage reply(command);
    return SendReply(&reply, replyToReply, B_INFINITE_TIMEOUT, B_INFINITE_TIMEOUT);
}

// Sends the reply and blocks until it is itself answered.
status_t BMessage::SendReply(BMessage* reply, BMessage* replyToReply, bigtime_t sendTimeout,
                             bigtime_t replyTimeout)
{
    if (reply == nullptr || replyToReply == nullptr)
        return B_BAD_VALUE;
    if (!fData->delivered || !fData->route)
        return B_BAD_REPLY;
    if (fData->replied)
        return B_DUPLICATE_REPLY;
    // Set before Deliver, so an attempt that fails counts too: a second call gets
    // B_DUPLICATE_REPLY, and the destructor sends no B_NO_REPLY.
    fData->replied = true;
    // The empty ReplyTarget names no handler, because the answer comes back to this call through
    // `replyToReply`.
    status_t status = fData->route->Deliver(*reply, ReplyTarget{}, replyToReply, sendTimeout, replyTimeout);
    if (status != B_OK) {
        // Clears what an earlier use left in `replyToReply`, so it cannot be taken for an answer.
        // The checks above return without touching it.
        replyToReply->MakeEmpty();
        replyToReply->what = B_NO_REPLY;
    }
    return status;
}
