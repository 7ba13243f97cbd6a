// BRoster: which applications run, by signature and by team.
//
// The roster is kept in the runtime directory, one registration per running application; a
// registration ends with its process, even when the process is killed, without any clean-up.
#ifndef KIVEL_PLATFORM_ROSTER_H
#define KIVEL_PLATFORM_ROSTER_H

#include <vector>

#include "Errors.h"
#include "OS.h"
#include "SupportDefs.h"

// Launch flags, as applications declare them.
#define B_SINGLE_LAUNCH 0x0
#define B_MULTIPLE_LAUNCH 0x1
#define B_EXCLUSIVE_LAUNCH 0x2
#define B_LAUNCH_MASK 0x3
#define B_BACKGROUND_APP 0x4
#define B_ARGV_ONLY 0x8

struct app_info {
    app_info();

    thread_id thread;   // the application's main thread
    team_id team;       // its process id
    port_id port;       // the port of its application object
    uint32 flags;       // its launch flags
    char signature[B_MIME_TYPE_LENGTH];
    char path[B_PATH_NAME_LENGTH]; // the program that runs, as the kernel knows it
};

class BRoster {
public:
    BRoster();
    ~BRoster();

    // B_OK with `info` filled while an application with that signature runs (the oldest
    // instance when several do); B_ERROR when none does; B_BAD_VALUE for null arguments. An
    // application that does not run, but that a service manager starts on demand for a
    // connection to its socket in the runtime directory (activate/<signature in lower case, '/'
    // as '_'>.sock), is started that way and waited for a few seconds; so is it by
    // BMessenger(signature).
    status_t GetAppInfo(const char* signature, app_info* info) const;
    status_t GetRunningAppInfo(team_id team, app_info* info) const;
    // Whether it runs now; these and the waits never start an application.
    bool IsRunning(const char* signature) const;
    // The team running `signature`, or B_ERROR.
    team_id TeamFor(const char* signature) const;
    // Every running application, oldest first.
    status_t GetAppList(std::vector<app_info>* apps) const;
    // Waits until an application with that signature runs: B_OK, or B_TIMED_OUT.
    status_t WaitForApp(const char* signature, bigtime_t timeout) const;
    // The same, and gives up with B_CANCELED as soon as `cancelFd` is readable (a descriptor
    // the caller owns: an eventfd, a pidfd, or an epoll set of several; -1 for none). Nothing
    // is read from it, so it stays readable for the caller to look at.
    status_t WaitForApp(const char* signature, bigtime_t timeout, int cancelFd) const;
};

extern const BRoster* be_roster;

#endif
