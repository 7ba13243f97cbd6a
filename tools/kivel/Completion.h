// The candidates for the shell's completion of a kivel command line, from the tool's own
// command tree (so that a new subcommand or option is completed without touching the shell
// script) and from the system as it is: signatures and teams from the roster, groups, services
// and nodes from the boot volume, attributes and resources from the file named before, the
// request codes a server has answered from the relay daemon's statistics.
//
//   kivel __complete WORD... CURRENT
//
// takes the words after "kivel", the one being completed last (possibly empty), and prints
// what the shell should do on the first line, then the candidates, one a line:
//   words   the lines that follow are the candidates (those that begin with CURRENT)
//   files   complete file names
//   dirs    complete directory names
// The hidden command is not in --help; share/bash-completion/completions/kivel calls it.
#ifndef KIVEL_TOOLS_COMPLETION_H
#define KIVEL_TOOLS_COMPLETION_H

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace kivel::tool {

constexpr const char* kCompleteCommand = "__complete";

// Prints the completion of `words` for the commands of `app`; the exit status (0, or
// kExitUsage when there are no words at all).
int Complete(CLI::App& app, const std::vector<std::string>& words);

} // namespace kivel::tool

#endif
