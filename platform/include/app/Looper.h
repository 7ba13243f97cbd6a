// BLooper: a thread with a message queue that dispatches each message to its target handler.
//
// Run() starts the thread (BApplication::Run runs the loop in the caller's thread instead).
// Messages are dispatched one at a time with the looper locked. Quit() ends the loop and
// deletes the looper; call it from the looper's thread, or from another thread with the
// looper locked.
#ifndef KIVEL_PLATFORM_LOOPER_H
#define KIVEL_PLATFORM_LOOPER_H

#include <memory>

#include "AppDefs.h"
#include "Handler.h"
#include "OS.h"

class BMessage;

namespace kivel::platform {
class LooperCore;
} // namespace kivel::platform

#define B_LOOPER_PORT_DEFAULT_CAPACITY 200
#define B_NORMAL_PRIORITY 10

class BLooper : public BHandler {
public:
    // `portCapacity` caps the local queue: a post beyond it gives B_WOULD_BLOCK.
    explicit BLooper(const char* name = NULL, int32 priority = B_NORMAL_PRIORITY,
                     int32 portCapacity = B_LOOPER_PORT_DEFAULT_CAPACITY);
    virtual ~BLooper();

    // Posting queues a copy (of `message`; the caller keeps it) for `handler`, which must
    // belong to this looper, or for the preferred handler when it is null.
    status_t PostMessage(uint32 command);
    status_t PostMessage(BMessage* message);
    status_t PostMessage(uint32 command, BHandler* handler, BHandler* replyTo = NULL);
    status_t PostMessage(BMessage* message, BHandler* handler, BHandler* replyTo = NULL);

    // Hands `message` to `handler`; B_QUIT_REQUESTED goes to QuitRequested and ends the loop
    // when it agrees. Override to see every message first.
    virtual void DispatchMessage(BMessage* message, BHandler* handler);
    virtual void MessageReceived(BMessage* message) override;

    // The message being dispatched, while it is. After DetachCurrentMessage the caller owns it
    // (and may answer it later, from any thread); the looper no longer deletes it.
    BMessage* CurrentMessage() const;
    BMessage* DetachCurrentMessage();

    void AddHandler(BHandler* handler);
    bool RemoveHandler(BHandler* handler);
    int32 CountHandlers() const;
    BHandler* HandlerAt(int32 index) const;
    int32 IndexOf(BHandler* handler) const;
    BHandler* PreferredHandler() const;
    void SetPreferredHandler(BHandler* handler);

    virtual thread_id Run();
    virtual void Quit();
    virtual bool QuitRequested();

    // A recursive lock; Lock fails (false) once the looper is gone.
    bool Lock();
    void Unlock();
    status_t LockWithTimeout(bigtime_t timeout);
    bool IsLocked() const;
    thread_id LockingThread() const;
    int32 CountLocks() const;

    thread_id Thread() const;
    team_id Team() const;
    static BLooper* LooperForThread(thread_id thread);

protected:
    // Used by BApplication, whose loop runs in the thread that calls Run.
    struct RunInCallerTag {};
    BLooper(RunInCallerTag, const char* name);
    void RunLoopInCallingThread();

private:
    friend class kivel::platform::LooperCore;
    friend class BApplication;

    BLooper(const BLooper&) = delete;
    BLooper& operator=(const BLooper&) = delete;

    // The looper's working part, which the process's looper table and whoever is sending to
    // the looper share with it, so that they can find it gone.
    std::shared_ptr<kivel::platform::LooperCore> fCore;
};

#endif
