// kiveld: the relay daemon. Carries each request envelope's request to the server it names
// and the server's answer back; runs in the foreground, logging to standard error, until it
// is asked to quit (B_QUIT_REQUESTED, SIGTERM, SIGINT, SIGHUP; with --launch a second signal
// hurries the stop of the servers it started, a third ends it at once). Under a service manager it
// takes the listening sockets passed on to it and says when it serves and when it stops.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <CLI/CLI.hpp>

#include <Application.h>
#include <ApplicationServing.h>
#include <Roster.h>

#include "DaemonLog.h"
#include "DaemonOptions.h"
#include "FreeMemoryHook.h"
#include "NodeOptions.h"
#include "RelayProtocol.h"
#include "ServiceApp.h"
#include "ServerLauncher.h"
#include "ServiceManager.h"
#include "Sys.h"

namespace {

// A daemon started with standard input, output or error closed would hand that number to its
// first socket, and its log would then be written into a peer's stream: each of the three is
// made to name something, /dev/null when it named nothing.
void KeepStandardStreamsOpen()
{
    for (int stream = 0; stream < 3; ++stream) {
        if (::fcntl(stream, F_GETFD) != -1 || errno != EBADF)
            continue;
        kivel::platform::sys::UniqueFd null;
        if (kivel::platform::sys::Open("/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, &null) != B_OK)
            continue;
        if (null.Get() != stream) {
            ::dup2(null.Get(), stream); // the lowest free number, so normally it is `stream` already
        } else {
            ::fcntl(stream, F_SETFD, 0); // it is the stream now: open for good, and inherited
            null.Release();
        }
    }
}

// Why the application object could not start, as an exit status: a runtime directory that
// is refused is the environment's fault; anything else leaves the daemon unavailable.
int StartFailure(status_t status)
{
    switch (status) {
    case B_PERMISSION_DENIED:
    case B_NOT_A_DIRECTORY:
    case B_ENTRY_NOT_FOUND:
    case B_NAME_TOO_LONG:
        return kivel::relay::kExitConfig;
    default:
        return kivel::relay::kExitUnavailable;
    }
}

// Asked again to stop while it stops: the servers it started are killed rather than granted
// the grace, and still reaped before it exits; a process ending by the signal's own action
// would leave them running. A third request ends it at once, in case its stop is stuck, as
// does the second for a daemon that starts no servers.
bool OnRepeatedQuitSignal(int)
{
    static std::atomic<int> repeated{0};
    if (repeated.fetch_add(1, std::memory_order_relaxed) > 0)
        return false;
    return kivel::relay::ServerLauncher::Hurry();
}

} // namespace

int main(int argc, char** argv)
{
    KeepStandardStreamsOpen();
    // A reader of the log that has gone (`kiveld 2>&1 | head -1`) makes writes to it fail;
    // it must not end the daemon.
    ::signal(SIGPIPE, SIG_IGN);
    // While this is the only thread: it takes the sockets' variables out of the environment.
    kivel::relay::ServiceManager manager;

    CLI::App cli{"kiveld: the relay daemon. Delivers the request in each request envelope to the "
                 "application it names and carries the answer back.",
                 "kiveld"};
    kivel::relay::RelayOptions options;
    kivel::relay::DaemonSettings settings;
    int exit;
    try {
        kivel::relay::AddDaemonOptions(cli, options, settings);
        // The options of the daemon's other parts are added here, each with its key in the files.
        kivel::relay::nodes::AddNodeOptions(cli, options.nodes);
        exit = kivel::relay::ParseDaemonOptions(cli, argc, argv, options, settings);
    } catch (const CLI::Error& error) {
        // Not the user's: two options of one name, or a name CLI11 cannot take.
        std::fprintf(stderr, "kiveld: the options are defined wrongly: %s\n", error.what());
        return kivel::relay::kExitSoftware;
    }
    if (exit >= 0)
        return exit;

    kivel::relay::DaemonLog daemonLog(STDERR_FILENO);
    const std::shared_ptr<spdlog::logger>& log = daemonLog.Logger();
    for (const std::string& file : settings.configFiles)
        log->info("settings read from {}", file);
    for (const std::string& folder : options.launchFolders) {
        struct stat info;
        if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            log->warn("launch folder {} is not a directory (yet); it is looked at when needed", folder);
    }
    for (const std::string& refused : manager.Refused())
        log->warn("{}", refused);

    kivel::relay::InstallFreeMemoryHook();
    // The program's resources declare it single launch; this holds for a build without them.
    kivel::serving::SetDefaultLaunchFlags(B_SINGLE_LAUNCH);
    kivel::serving::SetRepeatedQuitSignalHandler(OnRepeatedQuitSignal);
    // Listening before the daemon registers, so that whoever waits for it to register finds a
    // scraper's connection taken at once (and answered once the daemon can read itself); a
    // taken port is told once it is known that no daemon runs already.
    std::unique_ptr<kivel::relay::MetricsServer> metrics;
    std::string metricsProblem;
    if (!settings.metrics.empty()) {
        metrics = std::make_unique<kivel::relay::MetricsServer>();
        if (!metrics->Listen(settings.metricsEndpoint, &metricsProblem))
            metrics.reset();
    }
    status_t status;
    auto app = std::make_unique<kivel::relay::ServiceApp>(options, log, manager, &status);
    if (status != B_OK) {
        if (status == B_ALREADY_RUNNING) {
            log->info("already running (pid {}); this one leaves it be",
                      be_roster->TeamFor(kivel::relay::kDaemonSignature));
            return 0;
        }
        log->error("cannot start: {}", status_text(status));
        return StartFailure(status);
    }
    for (kivel::platform::sys::UniqueFd& socket : manager.TakeSockets()) {
        int fd = socket.Get();
        if (status_t adopted = kivel::serving::AddListeningSocket(app.get(), socket.Release()); adopted == B_OK)
            log->info("takes connections on the socket passed on as descriptor {} too", fd);
        else
            log->warn("cannot take connections on the socket passed on as descriptor {}: {}", fd,
                      status_text(adopted));
    }
    // Served once the object is there to read, before it serves anyone: a port that is taken
    // stops the daemon before it runs.
    if (!settings.metrics.empty()) {
        const kivel::relay::MetricsEndpoint& endpoint = settings.metricsEndpoint;
        if (!metrics) {
            log->error("cannot serve the metrics on {}: {}", endpoint.Text(), metricsProblem);
            return kivel::relay::kExitUnavailable;
        }
        app->ServeMetrics(std::move(metrics));
        log->info("serves the metrics at http://{}{}", endpoint.Text(), kivel::relay::kMetricsPath);
    }
    app->Run();
    // A daemon that had to stop (refused by NATS after it started, say) says so in its status.
    int code = app->ExitStatus() == 0 ? 0 : kivel::relay::kExitUnavailable;
    app.reset();
    manager.Stopping();
    log->info("stopped");
    return code;
}
