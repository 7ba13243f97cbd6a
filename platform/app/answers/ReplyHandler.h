// The handler that a messenger named as the reply target of a send or of a reply stands for.
#ifndef KIVEL_PLATFORM_APP_REPLY_HANDLER_H
#define KIVEL_PLATFORM_APP_REPLY_HANDLER_H

#include "Messenger.h"

namespace kivel::platform {

// Answers come back on the connection the message goes on, to the process that sent it, so
// only a handler of this process can take them: B_BAD_HANDLER for a messenger aimed at a handler
// of another process, or at one that is gone. An empty messenger names none: B_OK with a null
// handler, whose answers go where AnswersGoTo (loop/ReplyTarget.h) sends them.
status_t ReplyHandlerFor(const BMessenger& replyTo, BHandler** handler);

} // namespace kivel::platform

#endif
