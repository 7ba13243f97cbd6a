// Where the answers to a message go, and answering a delivered message: the one rule that every
// post, send and reply of the kit follows.
#ifndef KIVEL_PLATFORM_APP_REPLY_TARGET_H
#define KIVEL_PLATFORM_APP_REPLY_TARGET_H

#include <memory>

#include "loop/ReplyRoute.h"

class BHandler;
class BMessage;

namespace kivel::platform {

class LooperCore;

// Answers go to `replyTo` when it is attached to a looper, else to be_app, else nowhere (mode
// kNone). `reader`, when given, gets the looper that takes them (null for nowhere).
ReplyTarget AnswersGoTo(BHandler* replyTo, std::shared_ptr<LooperCore>* reader = nullptr);

// Answers `message` with `reply`, whose own answers go where AnswersGoTo sends them for
// `replyTo`. B_BAD_REPLY for a message that cannot be answered (never delivered, or its sender
// wants nothing back), B_DUPLICATE_REPLY for one answered before; else how the delivery went.
status_t AnswerMessage(BMessage& message, const BMessage& reply, BHandler* replyTo,
                       bigtime_t timeout);

} // namespace kivel::platform

#endif
