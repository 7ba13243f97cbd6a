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

// The applications running on `node`, as its relay daemon tells; false with `problem`.
bool RosterOfNode(const std::string& node, std::vector<app_info>* apps, std::string* problem);

} // namespace kivel::tool

#endif
