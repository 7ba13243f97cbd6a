// kivel roster: which applications run, and waiting for one to start.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <Roster.h>
#include <fmt/format.h>

#include "CommandLine.h"
#include "Commands.h"
#include "ExitCodes.h"
#include "Output.h"

namespace kivel::tool {

namespace {

std::vector<std::string> FlagNames(uint32 flags)
{
    std::vector<std::string> names;
    switch (flags & B_LAUNCH_MASK) {
    case B_SINGLE_LAUNCH: names.push_back("single"); break;
    case B_MULTIPLE_LAUNCH: names.push_back("multiple"); break;
    case B_EXCLUSIVE_LAUNCH: names.push_back("exclusive"); break;
    default: names.push_back("launch?"); break;
    }
    if (flags & B_BACKGROUND_APP)
        names.push_back("background");
    if (flags & B_ARGV_ONLY)
        names.push_back("argv-only");
    return names;
}

// "multiple,background" for people, ["multiple","background"] for programs.
Cell FlagsCell(uint32 flags)
{
    std::string text;
    JsonWriter json;
    json.BeginArray();
    for (const std::string& name : FlagNames(flags)) {
        text += (text.empty() ? "" : ",") + name;
        json.String(name);
    }
    json.EndArray();
    return Cell::WithJson(text, json.Text());
}

int List(const ListingOptions& listing, const std::string& node)
{
    std::vector<app_info> apps;
    if (!node.empty()) {
        std::string problem;
        if (!RosterOfNode(node, &apps, &problem))
            return Complain("kivel roster", kExitUnavailable, problem);
    } else if (status_t status = be_roster->GetAppList(&apps); status != B_OK) {
        return Complain("kivel roster", ExitCodeFor(status),
                        std::string("cannot read the roster: ") + status_text(status));
    }
    Table table({{"TEAM", "team", Column::Align::kRight},
                 {"SIGNATURE", "signature"},
                 {"FLAGS", "flags"},
                 {"", "flag_bits", Column::Align::kLeft, false},
                 {"", "thread", Column::Align::kLeft, false},
                 {"", "port", Column::Align::kLeft, false},
                 {"PROGRAM", "program"}});
    for (const app_info& app : apps)
        table.AddRow({Cell::Integer(app.team), app.signature, FlagsCell(app.flags), Cell::Integer(app.flags),
                      Cell::Integer(app.thread), Cell::Integer(app.port), app.path});
    table.Print(listing);
    return kExitOk;
}

int Wait(const std::string& signature, double seconds)
{
    bigtime_t timeout = seconds < 0 ? B_INFINITE_TIMEOUT : static_cast<bigtime_t>(seconds * 1e6);
    // Asking for the application starts one that starts on demand through its socket (the
    // daemon under a socket unit), as every command that needs it does; the wait only
    // watches. A script that waits for the daemon before using it then works either way.
    const bigtime_t asked = system_time();
    app_info info;
    if (be_roster->GetAppInfo(signature.c_str(), &info) == B_OK)
        return kExitOk;
    if (timeout != B_INFINITE_TIMEOUT)
        timeout = std::max<bigtime_t>(0, timeout - (system_time() - asked));
    status_t status = be_roster->WaitForApp(signature.c_str(), timeout);
    if (status == B_OK)
        return kExitOk;
    if (status == B_TIMED_OUT)
        return Complain("kivel roster", kExitTempFail, fmt::format("{} did not start within {} s", signature, seconds));
    return Complain("kivel roster", ExitCodeFor(status),
                    std::string("cannot watch the roster: ") + status_text(status));
}

} // namespace

void RegisterRosterCommand(CLI::App& app)
{
    CLI::App* roster = app.add_subcommand("roster", "List the running applications (team, signature, flags)");
    // Options live as long as the tool's command line, which is the whole run.
    static std::string* signature = new std::string;
    static double* timeout = new double(10.0);
    static ListingOptions* listing = new ListingOptions;
    static std::string* node = new std::string;
    roster->add_option("--wait", *signature, "Wait until an application with this signature runs");
    roster->add_option("--timeout", *timeout, "Seconds to wait at most with --wait (negative: forever)")
        ->check(NumberIn(-HUGE_VAL, HUGE_VAL, "seconds"))
        ->capture_default_str();
    roster->add_option("--node", *node, "List the applications of this node instead, as its relay daemon tells");
    AddListingOptions(roster, listing);
    roster->callback([] {
        ExitStatus() = signature->empty() ? List(*listing, *node) : Wait(*signature, *timeout);
    });
}

} // namespace kivel::tool
