// BApplication: the application object. One per process; its loop runs in the thread that
// calls Run, and it is the target of messages from other processes aimed at its signature.
#ifndef KIVEL_PLATFORM_APPLICATION_H
#define KIVEL_PLATFORM_APPLICATION_H

#include "Looper.h"
#include "Messenger.h"
#include "Roster.h"

class BApplication : public BLooper {
public:
    // Registers the application in the roster under `signature`. Failure leaves the object
    // unusable (Run returns at once) and is told by InitCheck, and by `error` in the second
    // form: B_ALREADY_RUNNING when it is single or exclusive launch and already runs,
    // B_BAD_VALUE for a signature that is not "application/...", B_NOT_ALLOWED when the
    // process has an application object already, or why the roster could not take it. Nothing
    // is printed and the process goes on: whether to exit is the program's call.
    //
    // While it lives, SIGTERM, SIGINT and SIGHUP ask it to quit once the message in hand is
    // done; a second one ends the process at once by the signal's own action. SIGPIPE is
    // ignored, unless the program handles it itself: a write to a closed pipe fails instead
    // (a program it starts inherits that, unless started with default signal actions).
    explicit BApplication(const char* signature);
    BApplication(const char* signature, status_t* error);
    virtual ~BApplication();

    status_t InitCheck() const;

    // Runs the loop in the calling thread: ArgvReceived (when the program got arguments), then
    // ReadyToRun, then the queued messages in order. Returns once the application quit, or at
    // once, with InitCheck's status, when the object is unusable.
    virtual thread_id Run() override;
    // Ends the loop after the current message; unlike BLooper::Quit it does not delete.
    virtual void Quit() override;
    virtual bool QuitRequested() override;
    virtual void ReadyToRun();
    virtual void ArgvReceived(int32 argc, char** argv);
    virtual void RefsReceived(BMessage* message);
    virtual void AboutRequested();
    virtual void MessageReceived(BMessage* message) override;
    virtual void DispatchMessage(BMessage* message, BHandler* handler) override;

    status_t GetAppInfo(app_info* info) const;
    const char* Signature() const;

private:
    void InitData(const char* signature, status_t* error);

    status_t fInitStatus;
};

extern BApplication* be_app;
extern BMessenger be_app_messenger;

#endif
