/*
 * Answers questions about running applications by reading the registrations kept in the runtime
 * directory, so the roster object itself holds no list. Each call resolves that directory afresh
 * and passes it to the registration functions. Lookups by signature go two ways: GetAppInfo may
 * start an application that starts on demand, while IsRunning, TeamFor and WaitForApp only look.
 * WaitForApp combines that look with a directory watch, repeating it after each wake-up.
 */
#include "Roster.h"

#include <cerrno>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "roster/Activation.h"
#include "roster/Registration.h"
#include "RuntimeDir.h"
#include "Sys.h"
#include "ApplicationServing.h"

namespace {

const BRoster gRoster;

// The application that runs now, without starting one that starts on demand: what the waits
// look at while it starts.
status_t FindRunning(const char* signature, kivel::platform::RegisteredApp* app)
{
    std::string dir;
    if (signature == nullptr || kivel::platform::RuntimeDirectory(&dir) != B_OK)
        return B_ERROR;
    return kivel::platform::FindRegistration(dir, signature, app);
}

bool Running(const char* signature)
{
    kivel::platform::RegisteredApp app;
    return FindRunning(signature, &app) == B_OK;
}

} // namespace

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
    std::vector<kivel::platform::RegisteredApp> registered;
    if (status_t status = kivel::platform::ListRegistrations(dir, &registered); status != B_OK)
        return status;
    // Cleared only once the listing has succeeded, so a failed call leaves the caller's vector as
    // it was.
    apps->clear();
    for (const kivel::platform::RegisteredApp& app : registered)
        apps->push_back(app.info);
    return B_OK;
}

status_t BRoster::GetAppInfo(const char* signature, app_info* info) const
{
    if (signature == nullptr || info == nullptr)
        return B_BAD_VALUE;
    std::string dir;
    kivel::platform::RegisteredApp app;
    // Either failure comes back as plain B_ERROR, unlike GetRunningAppInfo, which passes on the
    // status it got; `info` is written only on success.
    if (kivel::platform::RuntimeDirectory(&dir) != B_OK
        || kivel::platform::FindOrActivate(dir, signature, &app) != B_OK)
        return B_ERROR;
    *info = app.info;
    return B_OK;
}

status_t BRoster::GetRunningAppInfo(team_id team, app_info* info) const
{
    if (info == nullptr)
        return B_BAD_VALUE;
    std::string dir;
    if (status_t status = kivel::platform::RuntimeDirectory(&dir); status != B_OK)
        return status;
    kivel::platform::RegisteredApp app;
    if (status_t status = kivel::platform::ReadRegistration(dir, team, &app); status != B_OK)
        return status;
    *info = app.info;
    return B_OK;
}

bool BRoster::IsRunning(const char* signature) const
{
    return Running(signature);
}

team_id BRoster::TeamFor(const char* signature) const
{
    kivel::platform::RegisteredApp app;
    // The error travels in the team_id result, so callers must check for B_ERROR before using it
    // as a team.
    if (FindRunning(signature, &app) != B_OK)
        return B_ERROR;
    return app.info.team;
}

status_t BRoster::WaitForApp(const char* signature, bigtime_t timeout) const
{
    // With -1 as the descriptor there is nothing to cancel the wait; only the application's
    // appearance, the timeout or an error ends it.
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
    // Fixed once, before the loop: wake-ups for unrelated files then use up the same allowance
    // instead of restarting it.
    bigtime_t deadline = kivel::platform::sys::DeadlineAfter(timeout);
    for (;;) {
        if (Running(signature))
            return B_OK;
        // A negative descriptor is left out by poll itself.
        pollfd items[2] = {{watch.Get(), POLLIN, 0}, {cancelFd, POLLIN, 0}};
        int ready = 0;
        status_t status = kivel::platform::sys::Poll(items, 2, deadline, &ready);
        // One last look, here and on cancellation, lets an application that registered just as the
        // wait ended count as found.
        if (status == B_TIMED_OUT)
            return Running(signature) ? B_OK : B_TIMED_OUT;
        if (status != B_OK)
            return status;
        if (ready > 0 && items[1].revents != 0)
            return Running(signature) ? B_OK : B_CANCELED;
        char events[4096];
        size_t done;
        // Empties the non-blocking watch, or poll would return at once for events already seen.
        // Their content is ignored, since the next pass looks up the signature itself. The buffer
        // must hold at least one whole event: 16 bytes of header plus a name of up to 256, so 272
        // of the 4096.
        while (kivel::platform::sys::Read(watch.Get(), events, sizeof events, &done) == B_OK && done > 0) {
        }
    }
}

namespace kivel::serving {

status_t RosterDirectory(std::string* path)
{
    return kivel::platform::RuntimeDirectory(path);
}

} // namespace kivel::serving
