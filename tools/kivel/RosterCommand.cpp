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
#include "NodeNames.h"
#include "Output.h"

namespace kivel::tool {

namespace {

// Lists the running applications, or waits until one with a given signature runs.
// RegisterRosterCommand fills one static RosterOptions, and its callback picks Wait when a
// signature was given and List otherwise. List takes its entries from be_roster or, with --node or
// --all-nodes, from the relay daemons, and brings both into one vector of NodeApp, so that a
// single piece of code builds the table. FlagNames supplies the words that FlagsCell turns into
// the flags column.
std::vector<std::string> FlagNames(uint32 flags)
{
    std::vector<std::string> names;
    // The launch mode is one value under the mask, so the switch adds exactly one name and the
    // list is never empty.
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
        // The comma goes in only once there is text before it, so none leads or trails.
        text += (text.empty() ? "" : ",") + name;
        json.String(name);
    }
    // The array has to be closed before Text() is read, which holds the document only then.
    json.EndArray();
    return Cell::WithJson(text, json.Text());
}

// Times are in seconds, as typed, and become microseconds where they are used. An empty
// `signature` means list; an empty `node` without `allNodes` means this machine's own roster.
struct RosterOptions {
    std::string signature;
    double timeout = 10.0;
    ListingOptions listing;
    std::string node;
    bool allNodes = false;
    double window = 0.5;
};

int List(const RosterOptions& options)
{
    const bool nodes = !options.node.empty() || options.allNodes;
    std::vector<NodeApp> apps;
    std::string note;
    if (nodes) {
        std::string problem;
        // Refused as the daemon would refuse it, before it is asked.
        if (!options.allNodes && !relay::CheckNodeName(options.node, &problem))
            return Complain("kivel roster", kExitUsage, "--node " + relay::QuotedNodeName(options.node) + ": " + problem);
        // The default window of 0.5 s is passed as 500000 microseconds. A false result ends the
        // command with `problem`; `note` is kept and printed after the table.
        if (!RosterOfNodes(options.node, options.allNodes, static_cast<bigtime_t>(options.window * 1e6), &apps, &note,
                           &problem))
            return Complain("kivel roster", kExitUnavailable, problem);
    } else {
        std::vector<app_info> here;
        if (status_t status = be_roster->GetAppList(&here); status != B_OK)
            return Complain("kivel roster", ExitCodeFor(status),
                            std::string("cannot read the roster: ") + status_text(status));
        // Local entries get an empty node and -1 as the daemon's team; neither is shown, as their
        // columns exist only when `nodes` is true.
        for (const app_info& app : here)
            apps.push_back({app, "", -1});
    }
    std::vector<Column> columns;
    // Which daemon an application is under matters once there may be several.
    if (nodes)
        columns.push_back({"NODE", "node", Column::Align::kLeft, options.allNodes});
    // The columns without a header appear in the JSON only. NODE does too, unless --all-nodes
    // makes the applications' nodes differ.
    columns.insert(columns.end(), {{"TEAM", "team", Column::Align::kRight},
                                   {"SIGNATURE", "signature"},
                                   {"FLAGS", "flags"},
                                   {"", "flag_bits", Column::Align::kLeft, false},
                                   {"", "thread", Column::Align::kLeft, false},
                                   {"", "port", Column::Align::kLeft, false}});
    if (nodes)
        columns.push_back({"DAEMON", "daemon_team", Column::Align::kRight});
    columns.push_back({"PROGRAM", "program"});
    Table table(std::move(columns));
    for (const NodeApp& entry : apps) {
        const app_info& app = entry.app;
        std::vector<Cell> cells;
        // The same tests of `nodes` in the same order as for the columns keep one cell per column:
        // seven for the local roster, nine with nodes.
        if (nodes)
            cells.push_back(entry.node);
        cells.insert(cells.end(), {Cell::Integer(app.team), app.signature, FlagsCell(app.flags), Cell::Integer(app.flags),
                                   Cell::Integer(app.thread), Cell::Integer(app.port)});
        if (nodes)
            cells.push_back(Cell::Integer(entry.daemonTeam));
        cells.push_back(app.path);
        table.AddRow(std::move(cells));
    }
    table.Print(options.listing);
    // Goes to standard error so that the JSON on standard output stays whole, and does not change
    // the exit code.
    if (!note.empty())
        std::fprintf(stderr, "kivel roster: %s\n", note.c_str());
    return kExitOk;
}

int Wait(const std::string& signature, double seconds)
{
    // 2.5 s becomes 2500000; any negative number means no limit.
    bigtime_t timeout = seconds < 0 ? B_INFINITE_TIMEOUT : static_cast<bigtime_t>(seconds * 1e6);
    // Asking for the application starts one that starts on demand through its socket (the
    // daemon under a socket unit), as every command that needs it does; the wait only
    // watches. A script that waits for the daemon before using it then works either way.
    const bigtime_t asked = system_time();
    app_info info;
    if (be_roster->GetAppInfo(signature.c_str(), &info) == B_OK)
        return kExitOk;
    // The question above may have taken time, which counts against the limit: of 10 s, 3 s spent
    // leave 7 s, and 12 s spent leave 0, not a negative wait. The infinite value is left alone,
    // since subtracting from it would make it finite.
    if (timeout != B_INFINITE_TIMEOUT)
        timeout = std::max<bigtime_t>(0, timeout - (system_time() - asked));
    status_t status = be_roster->WaitForApp(signature.c_str(), timeout);
    if (status == B_OK)
        return kExitOk;
    // A timeout has an exit code of its own, and the message names the seconds asked for, not what
    // was left of them.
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
    static RosterOptions* options = new RosterOptions;
    roster->add_option("--wait", options->signature, "Wait until an application with this signature runs");
    roster->add_option("--timeout", options->timeout, "Seconds to wait at most with --wait (negative: forever)")
        ->check(NumberIn(-HUGE_VAL, HUGE_VAL, "seconds"))
        ->capture_default_str();
    CLI::Option* node = roster->add_option(
        "--node", options->node, "List the applications of this node instead, under every relay daemon of it that answers");
    CLI::Option* all = roster->add_flag("--all-nodes", options->allNodes,
                                        "List the applications of every node whose relay daemons answer (over NATS)");
    // The parser refuses the two together, so List need not choose between one node and all of
    // them.
    node->excludes(all);
    roster->add_option("--window", options->window, "Seconds to collect the daemons' answers with --node or --all-nodes")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 10.0));
    AddListingOptions(roster, &options->listing);
    roster->callback([] {
        // A signature takes precedence: Wait gets only it and the timeout, so the node and listing
        // options have no effect then, just as --timeout has none without --wait.
        ExitStatus() = options->signature.empty() ? List(*options) : Wait(options->signature, options->timeout);
    });
}

} // namespace kivel::tool
