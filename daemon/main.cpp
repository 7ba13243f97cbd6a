// kiveld: the relay daemon. Carries each request envelope's request to the server it names
// and the server's answer back; runs in the foreground, logging to standard error, until it
// is asked to quit (B_QUIT_REQUESTED, SIGTERM, SIGINT).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <CLI/CLI.hpp>

#include <Application.h>
#include <ApplicationServing.h>
#include <Roster.h>

#include "DaemonLog.h"
#include "NodeOptions.h"
#include "RelayApp.h"
#include "RelayProtocol.h"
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

} // namespace

int main(int argc, char** argv)
{
    KeepStandardStreamsOpen();
    // A reader of the log that has gone (`kiveld 2>&1 | head -1`) makes writes to it fail;
    // it must not end the daemon.
    ::signal(SIGPIPE, SIG_IGN);

    CLI::App cli{"kiveld: the relay daemon. Delivers the request in each request envelope to the "
                 "application it names and carries the answer back.",
                 "kiveld"};
    cli.set_version_flag("--version", "kiveld " KIVEL_VERSION);
    kivel::relay::RelayOptions options;
    double launchSeconds = 5.0;
    cli.add_option("--launch", options.launchFolders,
                   "Start servers on demand from this folder: when no application with the requested "
                   "signature runs, the program here whose BEOS:APP_SIG is that signature is started "
                   "(may repeat; searched in order)")
        ->type_name("DIR")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    cli.add_option("--launch-timeout", launchSeconds, "Seconds a started server has to register")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    options.loops = static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency() / 2)));
    cli.add_option("--loops", options.loops,
                   "Forwarding event loops besides the application thread, each reading and relaying "
                   "the requests of the clients it is given (0: the application thread forwards alone)")
        ->capture_default_str()
        ->check(CLI::Range(0, 64));
    cli.add_flag("-v,--verbose", options.verbose, "Log every request, not only the failures");
    kivel::relay::nodes::AddNodeOptions(cli, options.nodes);
    CLI11_PARSE(cli, argc, argv);
    options.launchTimeout = static_cast<bigtime_t>(launchSeconds * 1e6);

    kivel::relay::DaemonLog daemonLog(STDERR_FILENO);
    const std::shared_ptr<spdlog::logger>& log = daemonLog.Logger();
    for (const std::string& folder : options.launchFolders) {
        struct stat info;
        if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            log->warn("launch folder {} is not a directory (yet); it is looked at when needed", folder);
    }

    // The program's resources declare it single launch; this holds for a build without them.
    kivel::serving::SetDefaultLaunchFlags(B_SINGLE_LAUNCH);
    status_t status;
    auto app = std::make_unique<kivel::relay::RelayApp>(options, log, &status);
    if (status != B_OK) {
        if (status == B_ALREADY_RUNNING) {
            app_info running;
            be_roster->GetAppInfo(kivel::relay::kDaemonSignature, &running);
            log->info("already running (pid {}); this one leaves it be", running.team);
        } else {
            log->error("cannot start: {}", status_text(status));
        }
        return status == B_ALREADY_RUNNING ? 0 : 1;
    }
    app->Run();
    app.reset();
    log->info("stopped");
    return 0;
}
