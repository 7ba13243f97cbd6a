// BHandler: an object that receives messages, attached to one looper.
#ifndef KIVEL_PLATFORM_HANDLER_H
#define KIVEL_PLATFORM_HANDLER_H

#include "Archivable.h"
#include "SupportDefs.h"

class BLooper;
class BMessage;

namespace kivel::platform {
class HandlerTables;
}

class BHandler : public BArchivable {
public:
    explicit BHandler(const char* name = NULL);
    // A handler still attached to a looper must be removed from it first.
    virtual ~BHandler();

    // Called on the looper's thread, with the looper locked, for each message aimed at this
    // handler. The message stays the looper's. The default passes it to the next handler; at
    // the end of the chain it answers B_MESSAGE_NOT_UNDERSTOOD to a sender that waits.
    virtual void MessageReceived(BMessage* message);

    BLooper* Looper() const;
    void SetName(const char* name);
    const char* Name() const;
    void SetNextHandler(BHandler* handler);
    BHandler* NextHandler() const;

    // Locks this handler's looper (see BLooper::Lock).
    bool LockLooper();
    void UnlockLooper();

private:
    friend class BLooper;
    friend class kivel::platform::HandlerTables;

    BHandler(const BHandler&) = delete;
    BHandler& operator=(const BHandler&) = delete;

    char* fName;
    int32 fToken;
    BLooper* fLooper;
    BHandler* fNextHandler;
};

#endif
