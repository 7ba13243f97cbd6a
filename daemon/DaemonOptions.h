// kiveld's settings: the command line, and the configuration files, in which every option has
// a key of its own long name ("loops = 2", "launch = [\"/srv/a\", \"/srv/b\"]", "verbose =
// true"; TOML as CLI11 reads it). The files are /etc/kivel/kiveld.conf and then the user's
// ${XDG_CONFIG_HOME:-~/.config}/kivel/kiveld.conf, each read when it is there, or instead of
// both those that --config names (it may repeat); a later file wins over an earlier one, and
// the command line over all. --print-config writes what is in force in the same form.
//
// Options of other parts of the daemon are added to the same CLI::App between
// AddDaemonOptions and ParseDaemonOptions, and have their keys the same way.
#ifndef KIVEL_DAEMON_DAEMON_OPTIONS_H
#define KIVEL_DAEMON_DAEMON_OPTIONS_H

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "MetricsServer.h"
#include "RelayApp.h"

namespace kivel::relay {

// Exit statuses, as sysexits.h names them.
constexpr int kExitUsage = 64;       // EX_USAGE: a bad command line
constexpr int kExitUnavailable = 69; // EX_UNAVAILABLE: the daemon could not start
constexpr int kExitSoftware = 70;    // EX_SOFTWARE: an internal error
constexpr int kExitIo = 74;          // EX_IOERR: what was asked for could not be written
constexpr int kExitConfig = 78;      // EX_CONFIG: a bad configuration file or environment

// What the command line holds besides the RelayOptions, until ParseDaemonOptions turns it
// into them.
struct DaemonSettings {
    double launchSeconds = 5.0;
    double stopGraceSeconds = 5.0;
    bool printConfig = false;
    std::string metrics;             // --metrics as given; empty: not served
    MetricsEndpoint metricsEndpoint; // what it names, once parsed
    std::vector<std::string> configFiles; // those read, in the order they were applied
};

// The system's file, then the user's (none when neither XDG_CONFIG_HOME nor HOME is an absolute
// path), whether they are there or not.
std::vector<std::string> DefaultConfigFiles();

// Adds the daemon's own options, --config and --print-config.
void AddDaemonOptions(CLI::App& cli, RelayOptions& options, DaemonSettings& settings);

// Parses the command line and the configuration files, fills `options` from `settings`, and
// answers --help, --version and --print-config. -1 when the daemon is to run; otherwise the
// status to exit with, having said why on standard error when it is not 0.
int ParseDaemonOptions(CLI::App& cli, int argc, char** argv, RelayOptions& options, DaemonSettings& settings);

} // namespace kivel::relay

#endif
