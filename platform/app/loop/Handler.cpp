#include "Handler.h"

#include <cstdlib>
#include <cstring>

#include "Looper.h"
#include "Message.h"
#include "message/MessageData.h"
#include "loop/ReplyRoute.h"
#include "loop/ReplyTarget.h"
#include "loop/HandlerTables.h"

using namespace kivel::platform;

BHandler::BHandler(const char* name)
    : fName(name != nullptr ? strdup(name) : nullptr),
      fToken(RegisterHandler(this)),
      fLooper(nullptr),
      fNextHandler(nullptr)
{
}

BHandler::~BHandler()
{
    UnregisterHandler(fToken);
    std::free(fName);
}

void BHandler::MessageReceived(BMessage* message)
{
    if (fNextHandler != nullptr) {
        fNextHandler->MessageReceived(message);
        return;
    }
    // The end of the chain: a sender that wants an answer learns that nobody understood,
    // rather than waiting for one that will never come.
    const MessageData& data = MessageAccess::Data(*message);
    if (data.route && data.route->OwesAnswer() && !data.replied && !data.isReply) {
        BMessage notUnderstood(B_MESSAGE_NOT_UNDERSTOOD);
        (void)AnswerMessage(*message, notUnderstood, nullptr, B_INFINITE_TIMEOUT);
    }
}

BLooper* BHandler::Looper() const
{
    return fLooper;
}

void BHandler::SetName(const char* name)
{
    std::free(fName);
    fName = name != nullptr ? strdup(name) : nullptr;
}

const char* BHandler::Name() const
{
    return fName;
}

void BHandler::SetNextHandler(BHandler* handler)
{
    fNextHandler = handler;
}

BHandler* BHandler::NextHandler() const
{
    return fNextHandler;
}

bool BHandler::LockLooper()
{
    BLooper* looper = fLooper;
    if (looper == nullptr || !looper->Lock())
        return false;
    // Moved to another looper while this waited for the lock: that one is not locked.
    if (fLooper != looper) {
        looper->Unlock();
        return false;
    }
    return true;
}

void BHandler::UnlockLooper()
{
    if (fLooper != nullptr)
        fLooper->Unlock();
}
