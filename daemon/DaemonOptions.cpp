#include "DaemonOptions.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "CommandLine.h"
#include "LaunchedProgram.h"

namespace kivel::relay {

namespace {

constexpr const char* kSystemConfig = "/etc/kivel/kiveld.conf";
constexpr const char* kConfigOption = "--config";

bool AbsolutePath(const char* path)
{
    return path != nullptr && path[0] == '/';
}

// The files that --config names on the command line, in order; `named` tells whether it is
// there at all.
std::vector<std::string> NamedConfigFiles(const std::vector<std::string>& arguments, bool* named)
{
    std::vector<std::string> files;
    *named = false;
    const std::string prefix = std::string(kConfigOption) + "=";
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--")
            break;
        if (argument == kConfigOption) {
            *named = true;
            if (i + 1 < arguments.size())
                files.push_back(arguments[++i]);
        } else if (argument.rfind(prefix, 0) == 0) {
            *named = true;
            files.push_back(argument.substr(prefix.size()));
        }
    }
    return files;
}

// The arguments without --config and the files it names.
std::vector<std::string> WithoutConfigFiles(const std::vector<std::string>& arguments)
{
    std::vector<std::string> rest;
    const std::string prefix = std::string(kConfigOption) + "=";
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--") {
            rest.insert(rest.end(), arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
            break;
        }
        if (arguments[i] == kConfigOption)
            ++i;
        else if (arguments[i].rfind(prefix, 0) != 0)
            rest.push_back(arguments[i]);
    }
    return rest;
}

// A default file is read when it is there at all; one that is there but cannot be read is
// a fault of the configuration, told as such.
bool IsThere(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// Empty when `path` can be read, else why not.
std::string Unreadable(const std::string& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return ErrorText(errno);
    if (S_ISDIR(info.st_mode))
        return "it is a directory";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return ErrorText(errno);
    ::close(fd);
    return std::string();
}

// The long names of the options, without their dashes: the keys of the files.
std::vector<std::string> LongNames(const CLI::App& cli)
{
    std::vector<std::string> names;
    for (const CLI::Option* option : cli.get_options())
        for (const std::string& name : option->get_lnames())
            names.push_back(name);
    return names;
}

// CLI11's reasons start with the option ("--loops: Value 100 not in range 0 to 64") or are
// whole sentences; an unknown key in a file reads as "INI was not able to parse KEY".
std::string Reason(const CLI::Error& error, const CLI::App& cli)
{
    std::string text = error.what();
    const std::string unknown = "INI was not able to parse ";
    if (text.rfind(unknown, 0) == 0) {
        std::string key = text.substr(unknown.size());
        return "no setting is named \"" + key + "\"" + tool::DidYouMean(tool::Nearest(key, LongNames(cli)));
    }
    return text;
}

// The first option on the command line that `cli` does not have, with the nearest names it
// has ("unknown option --lops (did you mean --loops?)"); empty when all are known. What
// follows "--" is no option.
std::string UnknownOption(const CLI::App& cli, const std::vector<std::string>& arguments)
{
    for (const std::string& argument : arguments) {
        if (argument == "--")
            break;
        if (!tool::IsOptionWord(argument))
            continue;
        bool isLong = argument.compare(0, 2, "--") == 0;
        if (!isLong && argument.size() != 2)
            continue; // -vv and the like: CLI11 tells what is wrong with them
        std::string name = isLong ? argument.substr(0, argument.find('=')) : argument;
        if (cli.get_option_no_throw(name) != nullptr)
            continue;
        std::vector<std::string> names;
        for (const CLI::Option* option : cli.get_options()) {
            for (const std::string& known : option->get_lnames())
                names.push_back("--" + known);
            for (const std::string& known : option->get_snames())
                names.push_back("-" + known);
        }
        return "unknown option " + name + tool::DidYouMean(tool::Nearest(name, names));
    }
    return "";
}

std::string FileList(const std::vector<std::string>& files)
{
    std::string list;
    for (const std::string& file : files)
        list += (list.empty() ? "" : ", ") + file;
    return list;
}

void Complain(const std::string& text)
{
    std::fprintf(stderr, "kiveld: %s\n", text.c_str());
}

// Parses `arguments` (in their order) into `cli`: CLI11 takes them last first.
void Parse(CLI::App& cli, std::vector<std::string> arguments)
{
    std::reverse(arguments.begin(), arguments.end());
    cli.parse(arguments);
}

int PrintConfig(CLI::App& cli, const DaemonSettings& settings)
{
    std::string text = "# kiveld's settings in force, ";
    text += settings.configFiles.empty() ? "from no configuration file" : "with " + FileList(settings.configFiles);
    // An empty text setting (no NATS CA file, say) is left unset: `key=""` would read back as a
    // value, and a file option takes no empty name.
    // Its description goes with it.
    std::vector<std::string> kept;
    std::istringstream lines(cli.config_to_str(true, true));
    for (std::string line; std::getline(lines, line);) {
        if (line.size() < 3 || line.compare(line.size() - 3, 3, "=\"\"") != 0) {
            kept.push_back(line);
            continue;
        }
        while (!kept.empty() && kept.back().rfind("#", 0) == 0)
            kept.pop_back();
        if (!kept.empty() && kept.back().empty())
            kept.pop_back();
    }
    std::string settingsText;
    for (const std::string& line : kept)
        settingsText += line + "\n";
    text += "\n" + settingsText;
    // A setting without a value and without a default (no launch folder) has no line that
    // would read back as nothing; it is named, so that every key can be seen.
    std::string unset;
    for (const CLI::Option* option : cli.get_options()) {
        std::string key = option->get_single_name();
        if (option->get_configurable() && settingsText.find("\n" + key + "=") == std::string::npos
            && settingsText.rfind(key + "=", 0) != 0)
            unset += (unset.empty() ? "" : ", ") + key;
    }
    if (!unset.empty())
        text += "\n# not set: " + unset + "\n";
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        Complain("cannot write the settings: " + ErrorText(errno));
        return kExitIo;
    }
    return 0;
}

} // namespace

std::vector<std::string> DefaultConfigFiles()
{
    std::vector<std::string> files{kSystemConfig};
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); AbsolutePath(config))
        files.push_back(std::string(config) + "/kivel/kiveld.conf");
    else if (const char* home = std::getenv("HOME"); AbsolutePath(home))
        files.push_back(std::string(home) + "/.config/kivel/kiveld.conf");
    return files;
}

void AddDaemonOptions(CLI::App& cli, RelayOptions& options, DaemonSettings& settings)
{
    cli.set_version_flag("--version", "kiveld " KIVEL_VERSION);
    // Every file given is read, the last one first: an option it sets is taken, and the files
    // before it only fill in what is still unset. The command line was parsed before them all.
    cli.set_config(kConfigOption, "",
                   "Read the settings from FILE instead of " + FileList(DefaultConfigFiles())
                       + " (may repeat; a later file wins)")
        ->type_name("FILE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // A misspelt key would otherwise be a setting silently not taken.
    cli.allow_config_extras(CLI::config_extras_mode::error);
    cli.add_flag("--print-config", settings.printConfig,
                 "Print the settings in force, as a configuration file would hold them, and exit")
        ->configurable(false);

    cli.add_option("--launch", options.launchFolders,
                   "Start servers on demand from this folder: when no application with the requested "
                   "signature runs, the program here whose BEOS:APP_SIG is that signature is started "
                   "(may repeat; searched in order)")
        ->type_name("DIR")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->run_callback_for_default(false); // else printed as `launch=""`, which reads back as one folder ""
    cli.add_option("--launch-timeout", settings.launchSeconds, "Seconds a started server has to register")
        ->type_name("SECONDS")
        ->capture_default_str()
        ->check(CLI::PositiveNumber)
        ->check(CLI::Range(0.0, 86400.0));
    cli.add_option("--stop-grace", settings.stopGraceSeconds,
                   "Seconds the servers started on demand have to end after SIGTERM when the daemon "
                   "stops, before they are killed")
        ->type_name("SECONDS")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 3600.0));
    // A loop for each processor, at most 16: a loop with no client to serve sleeps and costs a
    // thread only, while sixteen clients on four loops made the loops the relay's bottleneck
    // (bench-roundtrip's relayed16: 212,000 round trips a second on 4 loops of 15 processors,
    // 320,000 on 15).
    options.loops = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
    cli.add_option("--loops", options.loops,
                   "Forwarding event loops besides the application thread, each reading and relaying "
                   "the requests of the clients it is given (0: the application thread forwards alone)")
        ->type_name("N")
        ->capture_default_str()
        ->check(CLI::Range(0, 64));
    cli.add_flag("-v,--verbose", options.verbose, "Log every request, not only the failures");
    cli.add_flag("--stats,!--no-stats", options.stats,
                 "Count the requests, answers, errors, bytes and round-trip times of each server and "
                 "request code, for `kivel stats` (on unless --no-stats; key: stats = false)")
        ->default_str("true");
    cli.add_option("--metrics", settings.metrics,
                   "Serve the statistics to a scraper (Prometheus's text format, over HTTP at /metrics) "
                   "on PORT of 127.0.0.1, or ADDRESS:PORT, [IPV6]:PORT (off when not set)")
        ->type_name("ADDRESS:PORT")
        ->check(CLI::Validator(
            [](std::string& text) {
                MetricsEndpoint endpoint;
                return ParseMetricsEndpoint(text, &endpoint);
            },
            "", "METRICS"));
}

int ParseDaemonOptions(CLI::App& cli, int argc, char** argv, RelayOptions& options, DaemonSettings& settings)
{
    const std::vector<std::string> given(argv + 1, argv + argc);
    bool named = false;
    std::vector<std::string> files = NamedConfigFiles(given, &named);
    std::vector<std::string> arguments = given;
    if (!named) {
        for (const std::string& file : DefaultConfigFiles()) {
            if (IsThere(file)) {
                files.push_back(file);
                arguments.insert(arguments.end(), {kConfigOption, file});
            }
        }
    }
    for (const std::string& file : files) {
        if (std::string why = Unreadable(file); !why.empty()) {
            Complain("cannot read the configuration file " + file + ": " + why);
            return kExitConfig;
        }
    }
    settings.configFiles = files;
    if (std::string unknown = UnknownOption(cli, given); !unknown.empty()) {
        Complain(unknown);
        std::fprintf(stderr, "Run with --help for more information.\n");
        return kExitUsage;
    }

    try {
        Parse(cli, arguments);
    } catch (const CLI::Success& done) {
        return cli.exit(done); // --help, --version: on standard output
    } catch (const CLI::ConfigError& error) {
        Complain("in " + FileList(files) + ": " + Reason(error, cli));
        return kExitConfig;
    } catch (const CLI::FileError& error) {
        Complain(Reason(error, cli));
        return kExitConfig;
    } catch (const CLI::ParseError& error) {
        // A value refused: the command line's fault, unless it parses without the files.
        bool fromFiles = false;
        if (!files.empty()) {
            cli.clear();
            try {
                Parse(cli, WithoutConfigFiles(given));
                fromFiles = true;
            } catch (const CLI::ParseError&) {
            }
        }
        if (fromFiles) {
            Complain("in " + FileList(files) + ": " + Reason(error, cli));
            return kExitConfig;
        }
        Complain(Reason(error, cli));
        std::fprintf(stderr, "Run with --help for more information.\n");
        return kExitUsage;
    }

    options.launchTimeout = static_cast<bigtime_t>(settings.launchSeconds * 1e6);
    options.stopGrace = static_cast<bigtime_t>(settings.stopGraceSeconds * 1e6);
    if (!settings.metrics.empty())
        (void)ParseMetricsEndpoint(settings.metrics, &settings.metricsEndpoint); // checked by its validator
    if (settings.printConfig)
        return PrintConfig(cli, settings);
    return -1;
}

} // namespace kivel::relay
