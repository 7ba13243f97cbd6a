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
    std::shared_ptr<LooperCore> core;
    if (replyTo != nullptr && replyTo->Looper() != nullptr) {
        core = LooperCore::SharedOf(*replyTo->Looper());
        target.mode = ReplyMode::kHandler;
        target.token = HandlerTables::TokenOf(*replyTo);
    } else if (be_app != nullptr) {
        core = LooperCore::SharedOf(*be_app);
        target.mode = ReplyMode::kApplication;
        target.token = kPreferredHandlerToken;
    }
    if (core)
        target.port = core->Port();
    if (reader != nullptr)
        *reader = std::move(core);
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
    data.replied = true;
    return data.route->Deliver(reply, AnswersGoTo(replyTo), nullptr, timeout, 0);
}

} // namespace kivel::platform
