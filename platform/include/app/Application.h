// BApplication: the application object. One per process; its loop runs in the thread that
// calls Run, and it is the target of messages from other processes aimed at its signature.
#ifndef KIVEL_PLATFORM_APPLICATION_H
#define KIVEL_PLATFORM_APPLICATION_H

#include "Looper.h"
#include "Messenger.h"
#include "Roster.h"

class BApplication : public BLooper {
public:
    // Registers the application in the roster under `signature`. When it is single or
    // exclusive launch and already runs, the first form prints a line and exits the process;
    // the second reports B_ALREADY_RUNNING in `error` and leaves the object unusable.
    explicit BApplication(const char* signature);
    BApplication(const char* signature, status_t* error);
    virtual ~BApplication();

    status_t InitCheck() const;

    // Runs the loop in the calling thread: ArgvReceived (when the program got arguments), then
    // ReadyToRun, then the queued messages in order. Returns once the application quit.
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

    // Spreads the connections of other processes over `loopers` (which must live as long as
    // the application), so that the messages with `command` aimed at the application object
    // are read, parsed and handled in those loopers' threads, by each one's preferred handler
    // (the looper itself when it has none), instead of all in the application's thread.
    // Every other message still reaches the application. For servers whose requests are
    // independent of each other; call before Run.
    void SetConnectionLoopers(BLooper** loopers, int32 count, uint32 command);

    status_t GetAppInfo(app_info* info) const;
    const char* Signature() const;

    // Launch flags for a program that cannot declare them in its resources; must be called
    // before the object is constructed to have an effect.
    static void SetDefaultLaunchFlags(uint32 flags);

private:
    void InitData(const char* signature, status_t* error);

    status_t fInitStatus;
};

extern BApplication* be_app;
extern BMessenger be_app_messenger;

#endif
