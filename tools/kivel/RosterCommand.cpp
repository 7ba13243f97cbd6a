// kivel roster: which applications run, and waiting for one to start.
#include <cstdio>
#include <string>

#include <Roster.h>

#include "Commands.h"

namespace kivel::tool {

namespace {

std::string FlagNames(uint32 flags)
{
    std::string names;
    switch (flags & B_LAUNCH_MASK) {
    case B_SINGLE_LAUNCH: names = "single"; break;
    case B_MULTIPLE_LAUNCH: names = "multiple"; break;
    case B_EXCLUSIVE_LAUNCH: names = "exclusive"; break;
    default: names = "launch?"; break;
    }
    if (flags & B_BACKGROUND_APP)
        names += ",background";
    if (flags & B_ARGV_ONLY)
        names += ",argv-only";
    return names;
}

int List(const std::string& node)
{
    std::vector<app_info> apps;
    std::string problem;
    if (!node.empty()) {
        if (!RosterOfNode(node, &apps, &problem)) {
            std::fprintf(stderr, "kivel roster: %s\n", problem.c_str());
            return 1;
        }
    } else if (status_t status = be_roster->GetAppList(&apps); status != B_OK) {
        std::fprintf(stderr, "kivel roster: cannot read the roster: %s\n", status_text(status));
        return 1;
    }
    std::printf("%-8s %-40s %-22s %s\n", "TEAM", "SIGNATURE", "FLAGS", "PROGRAM");
    for (const app_info& app : apps)
        std::printf("%-8d %-40s %-22s %s\n", app.team, app.signature, FlagNames(app.flags).c_str(), app.path);
    return 0;
}

int Wait(const std::string& signature, double seconds)
{
    bigtime_t timeout = seconds < 0 ? B_INFINITE_TIMEOUT : static_cast<bigtime_t>(seconds * 1e6);
    status_t status = be_roster->WaitForApp(signature.c_str(), timeout);
    if (status == B_OK)
        return 0;
    if (status == B_TIMED_OUT)
        std::fprintf(stderr, "kivel roster: %s did not start within %g s\n", signature.c_str(), seconds);
    else
        std::fprintf(stderr, "kivel roster: cannot watch the roster: %s\n", status_text(status));
    return 1;
}

} // namespace

void RegisterRosterCommand(CLI::App& app)
{
    CLI::App* roster = app.add_subcommand("roster", "List the running applications (team, signature, flags)");
    // Options live as long as the tool's command line, which is the whole run.
    static std::string* signature = new std::string;
    static double* timeout = new double(10.0);
    static std::string* node = new std::string;
    roster->add_option("--wait", *signature, "Wait until an application with this signature runs");
    roster->add_option("--timeout", *timeout, "Seconds to wait at most with --wait (negative: forever)")
        ->capture_default_str();
    roster->add_option("--node", *node, "List the applications of this node instead, as its relay daemon tells");
    roster->callback([] {
        ExitStatus() = signature->empty() ? List(*node) : Wait(*signature, *timeout);
    });
}

} // namespace kivel::tool
