// BMessenger: the address of a handler, in this process or another, and the way to send to it.
//
// A messenger is a small value (team, port, handler token, and the process instance, which
// tells the process that had the team's pid from any later one) with no virtual operations, so a
// class that derives from it and hides the send forms is not reached through a BMessenger
// pointer. Several threads may send through one messenger at once: each synchronous send uses
// a connection of its own from a per-process pool, so no thread waits behind another's reply.
#ifndef KIVEL_PLATFORM_MESSENGER_H
#define KIVEL_PLATFORM_MESSENGER_H

#include "Errors.h"
#include "OS.h"
#include "SupportDefs.h"

class BHandler;
class BLooper;
class BMessage;

namespace kivel::platform {
struct MessengerAddress;
}

class BMessenger {
public:
    BMessenger();
    // Aims at the application object of the running application with `signature`; team -1
    // takes any instance, another team only that one. `result` gets B_OK, B_BAD_VALUE for a
    // null signature, B_BAD_TEAM_ID when that team does not run it, B_ERROR when none runs.
    // With team -1, one that starts on demand is started (BRoster::GetAppInfo).
    BMessenger(const char* signature, team_id team = -1, status_t* result = NULL);
    // Aims at a handler (and so at its looper), or at a looper's preferred handler when
    // `handler` is null. `result` gets B_BAD_HANDLER when the handler has no looper.
    BMessenger(const BHandler* handler, const BLooper* looper = NULL, status_t* result = NULL);
    BMessenger(const BMessenger& other) = default;
    BMessenger& operator=(const BMessenger& other) = default;
    ~BMessenger() = default;

    bool operator==(const BMessenger& other) const;
    bool operator!=(const BMessenger& other) const { return !(*this == other); }

    // False once the target has gone: its looper deleted, or its process ended (even when
    // another process has its pid now).
    bool IsValid() const;
    bool IsTargetLocal() const;
    team_id Team() const;
    // The target handler when it lives in this process (and its looper in `looper`), else null.
    BHandler* Target(BLooper** looper) const;
    // Locks the target looper when it lives in this process.
    bool LockTarget() const;

    // Sends a copy of `message`. Replies go to `replyTo` (a handler in this process) or, when
    // it is null, to be_app. `timeout` bounds the delivery (B_TIMED_OUT, B_WOULD_BLOCK for 0).
    status_t SendMessage(uint32 command, BHandler* replyTo = NULL) const;
    status_t SendMessage(BMessage* message, BHandler* replyTo = NULL,
                         bigtime_t timeout = B_INFINITE_TIMEOUT) const;
    status_t SendMessage(BMessage* message, BMessenger replyTo,
                         bigtime_t timeout = B_INFINITE_TIMEOUT) const;
    // Sends and waits for the answer, which replaces the content of `reply`. B_TIMED_OUT when
    // the reply timeout passes; an error at once when the target goes away while we wait
    // (B_BAD_PORT_ID); B_MESSAGE_TO_SELF when the calling thread is the target looper's own,
    // which could never answer.
    status_t SendMessage(uint32 command, BMessage* reply) const;
    status_t SendMessage(BMessage* message, BMessage* reply,
                         bigtime_t deliveryTimeout = B_INFINITE_TIMEOUT,
                         bigtime_t replyTimeout = B_INFINITE_TIMEOUT) const;

private:
    friend struct kivel::platform::MessengerAddress;

    team_id fTeam;
    port_id fPort;
    int32 fHandlerToken;
    uint64 fInstance; // of the target's process; 0 when it is not known (nothing is reached)
};

#endif
