/*
 * Works out the port, token and mode that answers to a message are sent to, and delivers a reply
 * over the route kept in the delivered message, giving the reply such a target of its own.
 */
#include "loop/ReplyTarget.h"

#include "Application.h"
#include "loop/HandlerTables.h"
#include "loop/LooperCore.h"
#include "message/MessageData.h"
#include "message/MessengerAddress.h"

namespace kivel::platform {

ReplyTarget AnswersGoTo(BHandler* replyTo, std::shared_ptr<LooperCore>* reader)
{
    ReplyTarget target;
    const BLooper* looper = nullptr;
    // A handler that is not attached to a looper is treated like null and falls through to be_app.
    if (replyTo != nullptr && replyTo->Looper() != nullptr) {
        looper = replyTo->Looper();
        target.mode = ReplyMode::kHandler;
        target.token = HandlerTables::TokenOf(*replyTo);
    } else if (be_app != nullptr) {
        looper = be_app;
        target.mode = ReplyMode::kApplication;
        target.token = kPreferredHandlerToken;
    }
    // Only a caller that goes on to wait holds the looper: every reply asks where its answers go.
    LooperCore* core = looper != nullptr ? LooperCore::Of(*looper) : nullptr;
    if (core != nullptr)
        target.port = core->Port();
    if (reader != nullptr)
        *reader = looper != nullptr ? LooperCore::SharedOf(*looper) : nullptr;
    return target;
}

status_t AnswerMessage(BMessage& message, const BMessage& reply, BHandler* replyTo,
                       bigtime_t timeout)
{
    MessageData& data = MessageAccess::Data(message);
    if (!data.delivered || !data.route)
        return B_BAD_REPLY;
    if (data.replied)
        return B_DUPLICATE_REPLY;
    // Marked before the delivery, so a delivery that fails still uses up the one answer: the next
    // call gets B_DUPLICATE_REPLY.
    data.replied = true;
    return data.route->Deliver(reply, AnswersGoTo(replyTo), nullptr, timeout, 0);
}

} // namespace kivel::platform
