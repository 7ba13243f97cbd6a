// kivel stop SIGNATURE|TEAM: asks a running application to quit (B_QUIT_REQUESTED, which it
// may refuse) and waits until it has ended, within a bound. With a signature, every instance
// that runs it is asked.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cmath>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <AppDefs.h>
#include <Message.h>
#include <Messenger.h>
#include <OS.h>
#include <Roster.h>
#include <fmt/format.h>

#include "CommandLine.h"
#include "Commands.h"
#include "ExitCodes.h"
#include "Output.h"
#include "Signature.h"
#include "Sys.h"

namespace kivel::tool {
namespace {

namespace sys = platform::sys;

struct StopOptions {
    std::string target;
    double timeout = 10;
};

int Fail(int exitCode, const std::string& message)
{
    return Complain("kivel stop", exitCode, message);
}

bool IsTeam(const std::string& text)
{
    return !text.empty() && text.size() < 10 && text.find_first_not_of("0123456789") == std::string::npos;
}

// One application being stopped, and the descriptor that becomes readable when it ends.
struct Stopping {
    app_info info;
    sys::UniqueFd ended;
};

// The running applications the target names, each with a process descriptor opened before
// anything is sent: once the registration is confirmed after the open, the descriptor is that
// application's, never a later process that got its pid.
int Targets(const std::string& target, std::vector<Stopping>* stopping)
{
    std::vector<app_info> candidates;
    if (IsTeam(target)) {
        app_info info;
        if (be_roster->GetRunningAppInfo(std::stoi(target), &info) != B_OK)
            return Fail(kExitUnavailable, "no application runs as team " + target);
        candidates.push_back(info);
    } else {
        std::vector<app_info> apps;
        if (status_t status = be_roster->GetAppList(&apps); status != B_OK)
            return Fail(ExitCodeFor(status), std::string("cannot read the roster: ") + status_text(status));
        for (const app_info& app : apps) {
            if (platform::SameSignature(app.signature, target.c_str()))
                candidates.push_back(app);
        }
        if (candidates.empty())
            return Fail(kExitUnavailable, "no application " + target + " runs");
    }
    for (const app_info& app : candidates) {
        int fd = static_cast<int>(::syscall(SYS_pidfd_open, app.team, 0));
        if (fd < 0 && errno == ESRCH)
            continue; // ended already
        if (fd < 0)
            return Fail(kExitOsError, fmt::format("cannot watch team {}: {}", app.team, std::strerror(errno)));
        Stopping entry{app, sys::UniqueFd(fd)};
        app_info now;
        if (be_roster->GetRunningAppInfo(app.team, &now) != B_OK
            || !platform::SameSignature(now.signature, app.signature))
            continue; // ended between the roster and the open
        stopping->push_back(std::move(entry));
    }
    return kExitOk;
}

int Stop(const StopOptions& options)
{
    std::vector<Stopping> stopping;
    if (int status = Targets(options.target, &stopping); status != kExitOk)
        return status;
    const bigtime_t deadline = system_time() + static_cast<bigtime_t>(std::min(options.timeout, 1e9) * 1e6);
    for (const Stopping& app : stopping) {
        BMessenger messenger(app.info.signature, app.info.team);
        BMessage quit(B_QUIT_REQUESTED);
        // The request itself gets a second at least, so that a short wait still asks.
        status_t status = messenger.SendMessage(&quit, static_cast<BHandler*>(nullptr),
                                                std::max<bigtime_t>(deadline - system_time(), 1000000));
        // An application that went away while being asked has done what was asked.
        if (status != B_OK && status != B_BAD_PORT_ID && status != B_BAD_TEAM_ID && status != B_ERROR)
            return Fail(ExitCodeFor(status),
                        fmt::format("cannot ask {} (team {}) to quit: {}", app.info.signature, app.info.team,
                                    status_text(status)));
    }
    std::vector<pollfd> waiting;
    for (const Stopping& app : stopping)
        waiting.push_back(pollfd{app.ended.Get(), POLLIN, 0});
    // Looked at once at least, so that a wait of 0 s still sees what has ended already.
    size_t left = waiting.size();
    while (left > 0) {
        const bigtime_t remaining = std::max<bigtime_t>(deadline - system_time(), 0);
        const int milliseconds = static_cast<int>(std::min<bigtime_t>((remaining + 999) / 1000, INT32_MAX));
        if (::poll(waiting.data(), waiting.size(), milliseconds) < 0 && errno != EINTR)
            return Fail(kExitOsError, std::string("cannot wait: ") + std::strerror(errno));
        for (pollfd& item : waiting) {
            if (item.fd >= 0 && (item.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                item.fd = -1; // poll skips it from now on
                --left;
            }
        }
        if (remaining == 0)
            break;
    }
    int status = kExitOk;
    for (size_t i = 0; i < stopping.size(); ++i) {
        if (waiting[i].fd < 0)
            continue;
        const app_info& app = stopping[i].info;
        status = Fail(kExitTempFail, fmt::format("{} (team {}) did not quit within {} s; it may have refused "
                                                 "(kill {} ends it)",
                                                 app.signature, app.team, options.timeout, app.team));
    }
    return status;
}

} // namespace

void RegisterStopCommand(CLI::App& app)
{
    // Options live as long as the tool's command line, which is the whole run.
    static StopOptions* options = new StopOptions;
    CLI::App* stop = app.add_subcommand("stop", "Ask an application to quit and wait until it has");
    stop->add_option("SIGNATURE|TEAM", options->target,
                     "The application: its signature (every instance of it), or its team")
        ->required();
    stop->add_option("--timeout", options->timeout, "Seconds to wait for it to end")
        ->check(NumberIn(0, HUGE_VAL, "seconds"))
        ->capture_default_str();
    stop->callback([] { ExitStatus() = Stop(*options); });
}

} // namespace kivel::tool
