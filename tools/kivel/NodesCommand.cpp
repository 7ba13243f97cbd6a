// kivel nodes: the nodes whose relay daemons answer now and the signatures each serves, asked
// through this node's daemon; and the rosters of nodes for `kivel roster --node NAME` and
// `kivel roster --all-nodes`.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <string>
#include <vector>

#include <Message.h>
#include <Messenger.h>
#include <OS.h>

#include "Commands.h"
#include "DaemonQuery.h"
#include "ExitCodes.h"
#include "Output.h"
#include "RelayProtocol.h"

namespace kivel::tool {

namespace {

struct NodesOptions {
    double window = 0.5;
    std::string wait;
    double timeout = 10.0;
    ListingOptions listing;
};

struct Daemon {
    std::string node;
    std::string version;
    int64 started = 0;
    int32 apps = 0;
    int32 team = -1;
    std::vector<std::string> signatures; // in its roster
    std::vector<std::string> launchable; // it can start them
};

std::vector<std::string> Strings(const BMessage& message, const char* field)
{
    std::vector<std::string> strings;
    const char* text = "";
    for (int32 i = 0; message.FindString(field, i, &text) == B_OK; ++i)
        strings.emplace_back(text);
    return strings;
}

std::string Joined(const std::vector<std::string>& strings)
{
    std::string joined;
    for (const std::string& text : strings)
        joined += (joined.empty() ? "" : ",") + text;
    return joined;
}

Cell StringsCell(const std::string& text, const std::vector<std::string>& strings)
{
    JsonWriter json;
    json.BeginArray();
    for (const std::string& string : strings)
        json.String(string);
    json.EndArray();
    return Cell::WithJson(text, json.Text());
}

std::string TimeText(int64 micros)
{
    time_t seconds = static_cast<time_t>(micros / 1000000);
    tm local;
    ::localtime_r(&seconds, &local);
    char text[32];
    // Local time for people, with its offset so that a line copied elsewhere still says when.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
    return text;
}

bool Ask(bigtime_t window, std::vector<Daemon>* daemons, std::string* note, std::string* problem)
{
    BMessage request(relay::kNodesRequest);
    request.AddInt64(relay::kNodesWindowField, window);
    BMessage reply;
    if (!AskDaemon(&request, &reply, window + 10000000, problem))
        return false;
    BMessage found;
    for (int32 i = 0; reply.FindMessage(relay::kNodeDaemonField, i, &found) == B_OK; ++i) {
        Daemon daemon;
        const char* text = "";
        if (found.FindString(relay::kNodeNameField, &text) == B_OK)
            daemon.node = text;
        if (found.FindString(relay::kNodeVersionField, &text) == B_OK)
            daemon.version = text;
        found.FindInt64(relay::kNodeStartedField, &daemon.started);
        found.FindInt32(relay::kNodeAppsField, &daemon.apps);
        found.FindInt32(relay::kNodeTeamField, &daemon.team);
        daemon.signatures = Strings(found, relay::kNodeSignaturesField);
        daemon.launchable = Strings(found, relay::kNodeLaunchableField);
        daemons->push_back(daemon);
    }
    const char* reason = "";
    if (reply.FindString(relay::kReasonField, &reason) == B_OK)
        *note = reason;
    std::sort(daemons->begin(), daemons->end(), [](const Daemon& a, const Daemon& b) {
        return a.node != b.node ? a.node < b.node : a.started < b.started;
    });
    return true;
}

int Nodes(const NodesOptions& options)
{
    bigtime_t window = static_cast<bigtime_t>(options.window * 1e6);
    std::vector<Daemon> daemons;
    std::string note;
    std::string problem;
    if (!options.wait.empty()) {
        // Asked again and again until that node's daemon is among those that answer.
        bigtime_t deadline = system_time() + static_cast<bigtime_t>(options.timeout * 1e6);
        for (;;) {
            daemons.clear();
            bigtime_t asked = system_time();
            // The local daemon may be starting still: it is asked again, as a node that has
            // not answered yet is.
            if (!Ask(window, &daemons, &note, &problem))
                note = problem;
            else if (std::any_of(daemons.begin(), daemons.end(), [&](const Daemon& d) {
                         return strcasecmp(d.node.c_str(), options.wait.c_str()) == 0;
                     }))
                return kExitOk;
            if (system_time() >= deadline) {
                char within[32];
                std::snprintf(within, sizeof within, "%g", options.timeout);
                return Complain("kivel nodes", kExitTempFail,
                                "no daemon answered for node \"" + options.wait + "\" within " + within + " s"
                                    + (note.empty() ? "" : ": ") + note);
            }
            // A daemon without NATS answers at once: the next question waits out the window,
            // so that the daemon is not asked in a tight loop while NATS is away.
            if (bigtime_t left = asked + std::max<bigtime_t>(window, 100000) - system_time(); left > 0)
                snooze(left);
        }
    }
    if (!Ask(window, &daemons, &note, &problem))
        return Complain("kivel nodes", kExitUnavailable, problem);
    Table table({{"NODE", "node"},
                 {"TEAM", "team", Column::Align::kRight},
                 {"VERSION", "version"},
                 {"STARTED", "started"},
                 {"", "started_us", Column::Align::kLeft, false},
                 {"APPS", "apps", Column::Align::kRight},
                 {"SIGNATURES", "signatures"},
                 {"", "launchable", Column::Align::kLeft, false}});
    for (const Daemon& daemon : daemons) {
        // What it serves: what runs under it, and what it would start when asked.
        std::string serves = Joined(daemon.signatures);
        if (!daemon.launchable.empty())
            serves += (serves.empty() ? "" : " ") + std::string("(can start ") + Joined(daemon.launchable) + ")";
        table.AddRow({daemon.node, Cell::Integer(daemon.team), daemon.version,
                      Cell::WithJson(TimeText(daemon.started), JsonString(Rfc3339Utc(daemon.started))),
                      Cell::Integer(daemon.started), Cell::Integer(daemon.apps),
                      StringsCell(serves, daemon.signatures), StringsCell("", daemon.launchable)});
    }
    table.Print(options.listing);
    if (!note.empty())
        std::fprintf(stderr, "kivel nodes: %s\n", note.c_str());
    return kExitOk;
}

} // namespace

bool RosterOfNodes(const std::string& node, bool allNodes, bigtime_t window, std::vector<NodeApp>* apps,
                   std::string* note, std::string* problem)
{
    BMessage request(relay::kRosterRequest);
    if (allNodes)
        request.AddBool(relay::kRosterAllField, true);
    else
        request.AddString(relay::kRosterNodeField, node.c_str());
    request.AddInt64(relay::kRosterWindowField, window);
    BMessage reply;
    if (!AskDaemon(&request, &reply, window + 30000000, problem))
        return false;
    int32 team;
    for (int32 i = 0; reply.FindInt32(relay::kRosterTeamField, i, &team) == B_OK; ++i) {
        NodeApp entry;
        app_info& app = entry.app;
        app.team = team;
        int32 flags = 0;
        reply.FindInt32(relay::kRosterFlagsField, i, &flags);
        app.flags = static_cast<uint32>(flags);
        const char* text = "";
        if (reply.FindString(relay::kRosterSignatureField, i, &text) == B_OK)
            std::snprintf(app.signature, sizeof app.signature, "%s", text);
        if (reply.FindString(relay::kRosterPathField, i, &text) == B_OK)
            std::snprintf(app.path, sizeof app.path, "%s", text);
        entry.node = reply.FindString(relay::kRosterNodeField, i, &text) == B_OK ? text : node;
        reply.FindInt32(relay::kRosterDaemonTeamField, i, &entry.daemonTeam);
        apps->push_back(std::move(entry));
    }
    const char* reason = "";
    if (reply.FindString(relay::kReasonField, &reason) == B_OK)
        *note = reason;
    return true;
}

void RegisterNodesCommand(CLI::App& app)
{
    CLI::App* nodes = app.add_subcommand("nodes", "List the nodes whose relay daemons answer now (over NATS), "
                                                  "with each daemon's version, start, number of applications and "
                                                  "the signatures it serves");
    // Options live as long as the tool's command line, which is the whole run.
    static NodesOptions* options = new NodesOptions;
    nodes->add_option("--window", options->window, "Seconds to collect the daemons' answers")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 10.0));
    nodes->add_option("--wait", options->wait, "Ask until a daemon answers for this node");
    nodes->add_option("--timeout", options->timeout, "Seconds to wait at most with --wait")->capture_default_str();
    AddListingOptions(nodes, &options->listing);
    nodes->callback([] { ExitStatus() = Nodes(*options); });
}

} // namespace kivel::tool
