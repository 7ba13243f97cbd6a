#include "Looper.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <thread>

#include "loop/HandlerTables.h"
#include "loop/LooperCore.h"
#include "message/MessageData.h"
#include "message/MessengerAddress.h"
#include "loop/LocalRoutes.h"
#include "loop/ReplyRoute.h"
#include "loop/ReplyTarget.h"
#include "Sys.h"

using namespace kivel::platform;

namespace {

std::shared_ptr<LooperCore> MakeCore(BLooper* owner, int32 capacity)
{
    auto core = std::make_shared<LooperCore>(owner, capacity);
    if (status_t status = core->Init(); status != B_OK) {
        // Without its descriptors a looper cannot work at all; nothing sensible can go on.
        std::fprintf(stderr, "BLooper: cannot create its event loop: %s\n", status_text(status));
        std::abort();
    }
    return core;
}


} // namespace

BLooper::BLooper(const char* name, int32, int32 portCapacity)
    : BHandler(name), fCore(MakeCore(this, portCapacity))
{
    AddHandler(this);
}

BLooper::BLooper(RunInCallerTag, const char* name)
    : BHandler(name), fCore(MakeCore(this, B_LOOPER_PORT_DEFAULT_CAPACITY))
{
    AddHandler(this);
}

BLooper::~BLooper()
{
    for (BHandler* handler : fCore->fHandlers)
        handler->fLooper = nullptr;
    fCore->fHandlers.clear();
    fCore->Detach();
}

status_t BLooper::PostMessage(uint32 command)
{
    BMessage message(command);
    return PostMessage(&message, nullptr, nullptr);
}

status_t BLooper::PostMessage(BMessage* message)
{
    return PostMessage(message, nullptr, nullptr);
}

status_t BLooper::PostMessage(uint32 command, BHandler* handler, BHandler* replyTo)
{
    BMessage message(command);
    return PostMessage(&message, handler, replyTo);
}

status_t BLooper::PostMessage(BMessage* message, BHandler* handler, BHandler* replyTo)
{
    if (message == nullptr)
        return B_BAD_VALUE;
    if (handler != nullptr && handler->Looper() != this)
        return B_MISMATCHED_VALUES;
    auto copy = std::make_unique<BMessage>(*message);
    ReplyTarget answersTo = AnswersGoTo(replyTo);
    std::shared_ptr<ReplyRoute> route;
    if (answersTo.mode != ReplyMode::kNone)
        route = MakeLocalRoute(answersTo.mode, answersTo.port, answersTo.token);
    // The return address names the handler the poster named, and nothing without one.
    port_id replyPort = -1;
    int32 replyToken = -1;
    if (answersTo.mode == ReplyMode::kHandler) {
        replyPort = answersTo.port;
        replyToken = answersTo.token;
    }
    MarkDeliveredLocally(copy.get(), std::move(route), false, replyPort, replyToken);
    int32 token = handler != nullptr ? HandlerTables::TokenOf(*handler) : kPreferredHandlerToken;
    // Posting never blocks: a full queue answers B_WOULD_BLOCK at once, as a full port would.
    return fCore->Post(std::move(copy), token, system_time());
}

void BLooper::DispatchMessage(BMessage* message, BHandler* handler)
{
    if (message->what == B_QUIT_REQUESTED && handler == this) {
        if (QuitRequested())
            Quit();
        return;
    }
    handler->MessageReceived(message);
}

void BLooper::MessageReceived(BMessage* message)
{
    BHandler::MessageReceived(message);
}

BMessage* BLooper::CurrentMessage() const
{
    return fCore->fCurrentMessage;
}

BMessage* BLooper::DetachCurrentMessage()
{
    BMessage* message = fCore->fCurrentMessage;
    fCore->fCurrentMessage = nullptr;
    return message;
}

void BLooper::AddHandler(BHandler* handler)
{
    if (handler == nullptr || handler->fLooper == this)
        return;
    if (handler->fLooper != nullptr)
        handler->fLooper->RemoveHandler(handler);
    handler->fLooper = this;
    fCore->fHandlers.push_back(handler);
}

bool BLooper::RemoveHandler(BHandler* handler)
{
    if (handler == nullptr || handler->fLooper != this || handler == this)
        return false;
    auto& handlers = fCore->fHandlers;
    handlers.erase(std::remove(handlers.begin(), handlers.end(), handler), handlers.end());
    handler->fLooper = nullptr;
    if (fCore->fPreferred == handler)
        fCore->fPreferred = nullptr;
    return true;
}

int32 BLooper::CountHandlers() const
{
    return static_cast<int32>(fCore->fHandlers.size());
}

BHandler* BLooper::HandlerAt(int32 index) const
{
    if (index < 0 || index >= CountHandlers())
        return nullptr;
    return fCore->fHandlers[static_cast<size_t>(index)];
}

int32 BLooper::IndexOf(BHandler* handler) const
{
    auto& handlers = fCore->fHandlers;
    auto found = std::find(handlers.begin(), handlers.end(), handler);
    return found == handlers.end() ? -1 : static_cast<int32>(found - handlers.begin());
}

BHandler* BLooper::PreferredHandler() const
{
    return fCore->fPreferred;
}

void BLooper::SetPreferredHandler(BHandler* handler)
{
    fCore->fPreferred = (handler != nullptr && handler->Looper() == this) ? handler : nullptr;
}

thread_id BLooper::Run()
{
    if (fCore->Thread() >= 0)
        return B_BAD_VALUE; // already running
    std::shared_ptr<LooperCore> core = fCore;
    std::promise<thread_id> started;
    std::future<thread_id> thread = started.get_future();
    std::string name = Name() != nullptr ? Name() : "looper";
    std::thread([core, &started, name] {
        sys::NameThisThread(name);
        core->SetThread(CurrentThread());
        started.set_value(CurrentThread());
        core->RunLoop();
        // The loop ended through Quit: the looper goes with its thread (a looper is the
        // program's object, made with new, which Quit hands over to be deleted here); the
        // core lives on in `core` until the thread says it is done.
        delete core->Owner();
        core->MarkFinished();
    }).detach();
    return thread.get();
}

void BLooper::Quit()
{
    if (fCore->Thread() < 0) {
        delete this; // never ran: nothing to stop
        return;
    }
    if (fCore->IsLoopThread()) {
        fCore->RequestQuit(); // the loop ends after this message; then its thread deletes us
        return;
    }
    // From another thread, which holds the lock: let go of it so the loop can finish, and
    // come back only when the looper is gone.
    std::shared_ptr<LooperCore> core = fCore; // outlives the looper, deleted by its thread
    while (core->IsLockedByCaller())
        core->Unlock();
    core->RequestQuit();
    core->WaitFinished();
}

bool BLooper::QuitRequested()
{
    return true;
}

bool BLooper::Lock()
{
    return fCore->Lock();
}

void BLooper::Unlock()
{
    fCore->Unlock();
}

status_t BLooper::LockWithTimeout(bigtime_t timeout)
{
    return fCore->LockWithTimeout(timeout);
}

bool BLooper::IsLocked() const
{
    return fCore->IsLockedByCaller();
}

thread_id BLooper::LockingThread() const
{
    return fCore->LockingThread();
}

int32 BLooper::CountLocks() const
{
    return fCore->CountLocks();
}

thread_id BLooper::Thread() const
{
    return fCore->Thread();
}

team_id BLooper::Team() const
{
    return current_team();
}

BLooper* BLooper::LooperForThread(thread_id thread)
{
    std::shared_ptr<LooperCore> core = kivel::platform::LooperForThread(thread);
    return core ? core->Owner() : nullptr;
}

void BLooper::RunLoopInCallingThread()
{
    fCore->SetThread(CurrentThread());
    fCore->RunLoop();
}
