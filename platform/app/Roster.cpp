/*
 * Answers which applications are running by reading the registrations in the runtime directory
 * anew on each call; no list is kept between calls. Lookups by signature go through the full list,
 * while a lookup by team reads that one registration. WaitForApp combines the signature lookup
 * with a watch on the directory and looks again whenever something in it changes.
 */
#include "Roster.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "Registration.h"
#include "RuntimeDir.h"
#include "Sys.h"

namespace {
const BRoster gRoster;
}

const BRoster* be_roster = &gRoster;

app_info::app_info() : thread(-1), team(-1), port(-1), flags(0), signature{}, path{} {}

BRoster::BRoster() = default;
BRoster::~BRoster() = default;

status_t BRoster::GetAppList(std::vector<app_info>* apps) const
{
    if (apps == nullptr)
        return B_BAD_VALUE;
    std::string dir;
    if (status_t status = kivel::platform::RuntimeDirectory(&dir); status != B_OK)
        return status;
    return kivel::platform::ListRegistrations(dir, apps);
}

// Takes the first match in a list ordered oldest first, so with several instances running the
// oldest is reported. A failure to read the list also comes back as B_ERROR, and `info` is written
// only on success.
status_t BRoster::GetAppInfo(const char* signature, app_info* info) const
{
    if (signature == nullptr || info == nullptr)
        return B_BAD_VALUE;
    std::vector<app_info> apps;
    if (GetAppList(&apps) != B_OK)
        return B_ERROR;
    for (const app_info& app : apps) {
        if (std::strcmp(app.signature, signature) == 0) {
            *info = app;
            return B_OK;
        }
    }
    return B_ERROR;
}

status_t BRoster::GetRunningAppInfo(team_id team, app_info* info) const
{
    if (info == nullptr)
        return B_BAD_VALUE;
    std::string dir;
    if (status_t status = kivel::platform::RuntimeDirectory(&dir); status != B_OK)
        return status;
    return kivel::platform::ReadRegistration(dir, team, info);
}

bool BRoster::IsRunning(const char* signature) const
{
    app_info info;
    return GetAppInfo(signature, &info) == B_OK;
}

// An error comes back in place of the team, as a negative number, so callers must test the sign
// before using it.
team_id BRoster::TeamFor(const char* signature) const
{
    app_info info;
    if (GetAppInfo(signature, &info) != B_OK)
        return B_ERROR;
    return info.team;
}

status_t BRoster::WaitForApp(const char* signature, bigtime_t timeout) const
{
    return WaitForApp(signature, timeout, -1);
}

status_t BRoster::WaitForApp(const char* signature, bigtime_t timeout, int cancelFd) const
{
    if (signature == nullptr)
        return B_BAD_VALUE;
    std::string dir;
    if (status_t status = kivel::platform::RuntimeDirectory(&dir); status != B_OK)
        return status;
    // Watch before looking, so that a registration made between the two is not missed.
    kivel::platform::sys::UniqueFd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!watch.Valid() || inotify_add_watch(watch.Get(), dir.c_str(), IN_MOVED_TO | IN_CREATE) < 0)
        return status_from_errno(errno);
    bigtime_t deadline = kivel::platform::sys::DeadlineAfter(timeout);
    for (;;) {
        // An event does not tell which application registered, so every pass looks up the
        // signature again.
        if (IsRunning(signature))
            return B_OK;
        // A negative descriptor is left out by poll itself.
        pollfd items[2] = {{watch.Get(), POLLIN, 0}, {cancelFd, POLLIN, 0}};
        int ready = ::poll(items, 2, kivel::platform::sys::PollTimeoutUntil(deadline));
        if (ready < 0 && errno != EINTR)
            return status_from_errno(errno);
        // Cancelling and running out of time both take a last look, so an application that
        // registered at that moment wins. With timeout 0 and nothing running, poll returns 0 and
        // the result is B_TIMED_OUT.
        if (ready > 0 && items[1].revents != 0)
            return IsRunning(signature) ? B_OK : B_CANCELED;
        if (ready == 0 && system_time() >= deadline)
            return IsRunning(signature) ? B_OK : B_TIMED_OUT;
        char events[4096];
        // Empties the queue until the non-blocking read fails. Events left in it would make the
        // next poll return at once and turn the wait into a busy loop.
        while (::read(watch.Get(), events, sizeof events) > 0) {
        }
    }
}
