// Each subcommand of `kivel` registers itself on the tool's command line here; the callback it
// installs runs the command and sets the tool's exit status.
#ifndef KIVEL_TOOLS_COMMANDS_H
#define KIVEL_TOOLS_COMMANDS_H

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include <Roster.h>

namespace kivel::tool {

// The exit status the chosen subcommand asked for.
int& ExitStatus();

void RegisterRosterCommand(CLI::App& app);
void RegisterServiceCommand(CLI::App& app);
void RegisterResCommand(CLI::App& app);
void RegisterAttrCommand(CLI::App& app);
void RegisterQueryCommand(CLI::App& app);
void RegisterCallCommand(CLI::App& app);
void RegisterMonitorCommand(CLI::App& app);
void RegisterStopCommand(CLI::App& app);
void RegisterNodesCommand(CLI::App& app);
void RegisterStatsCommand(CLI::App& app);
void RegisterTopCommand(CLI::App& app);

// An application of a node's, and the daemon it runs under.
struct NodeApp {
    app_info app;
    std::string node;     // as its daemon names it
    int32 daemonTeam = -1; // that daemon's team on its machine
};

// The applications running on `node` (on every node with `allNodes`) under every daemon that
// answers for it within `window`, as this node's relay daemon gathers them; `note` says why
// some daemons may be missing. False with `problem`.
bool RosterOfNodes(const std::string& node, bool allNodes, bigtime_t window, std::vector<NodeApp>* apps,
                   std::string* note, std::string* problem);

} // namespace kivel::tool

#endif
