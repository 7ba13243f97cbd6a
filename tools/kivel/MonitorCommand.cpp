// kivel monitor: one line per request the relay daemon relays, as it happens, until
// interrupted. The first thing to reach for when a service misbehaves.
//
// The tool becomes an application for this (multiple launch: any number may watch), because
// the daemon sends its events as messages; it subscribes with a reply handler and the daemon
// answers that subscription only when it stops.
#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>

#include <Application.h>
#include <ApplicationServing.h>
#include <Message.h>
#include <Messenger.h>
#include <fmt/format.h>

#include "CommandLine.h"
#include "Commands.h"
#include "ExitCodes.h"
#include "MonitorView.h"
#include "Output.h"
#include "RelayProtocol.h"

namespace kivel::tool {
namespace {

constexpr const char* kToolSignature = "application/x-vnd.hdw-kivel-tool";

struct MonitorOptions {
    MonitorFilter filter;
    ListingOptions listing;
};

class MonitorApp : public BApplication {
public:
    explicit MonitorApp(const MonitorOptions& options)
        : BApplication(kToolSignature),
          fOptions(options),
          fView(options.listing.json, ColourFor(STDOUT_FILENO))
    {
    }

    void ReadyToRun() override
    {
        status_t status;
        BMessenger daemon(relay::kDaemonSignature, -1, &status);
        if (status == B_OK) {
            BMessage subscribe(relay::kMonitorSubscribe);
            status = daemon.SendMessage(&subscribe, this);
        }
        if (status != B_OK)
            Stop(std::string("the relay daemon (") + relay::kDaemonSignature + ") is not running", kExitUnavailable);
    }

    void MessageReceived(BMessage* message) override
    {
        switch (message->what) {
        case relay::kMonitorHello: {
            const char* node = "";
            message->FindString(relay::kEventNodeField, &node);
            std::string banner = fmt::format("monitoring kiveld (pid {}, node {})",
                                             message->FindInt32(relay::kEventTeamField), node);
            // The banner is a legend line: without the legend (or in JSON) it is said on
            // standard error, where it still tells a person that the watch has begun.
            if (fOptions.listing.legend && !fOptions.listing.json)
                Write(banner + "\n" + fView.Legend());
            else
                std::fprintf(stderr, "kivel monitor: %s\n", banner.c_str());
            break;
        }
        case relay::kMonitorEvent: {
            MonitorEvent event = MonitorEvent::From(*message);
            if (fOptions.filter.Passes(event))
                Write(fView.Line(event));
            break;
        }
        case relay::kMonitorEnd: {
            // The daemon stops, or lets this monitor go and says why (it fell behind).
            status_t status = message->FindInt32(relay::kEventStatusField);
            const char* reason = "";
            message->FindString(relay::kEventReasonField, &reason);
            if (status == B_OK || status == relay::kStoppingStatus)
                Stop("the relay daemon stopped", kExitOk);
            else
                Stop(std::string("the relay daemon dropped this monitor: ") + reason,
                     status == relay::kBusyStatus ? kExitTempFail : kExitUnavailable);
            break;
        }
        case relay::kErrorReply: {
            const char* reason = "";
            message->FindString(relay::kReasonField, &reason);
            Stop(std::string("the relay daemon refused: ") + reason, kExitUnavailable);
            break;
        }
        case B_NO_REPLY:
            Stop("lost the relay daemon", kExitUnavailable);
            break;
        default:
            BApplication::MessageReceived(message);
        }
    }

private:
    // Each line goes out at once: someone is watching. A failed write is said once, at the
    // end of the run, as for every command.
    void Write(const std::string& text)
    {
        if (!Print(text) || !Flush())
            Stop("", kExitIo);
    }

    // Ends the watch with `status`, saying why unless `why` is empty.
    void Stop(const std::string& why, int status)
    {
        if (fStopping)
            return;
        fStopping = true;
        if (!why.empty())
            std::fprintf(stderr, "kivel monitor: %s\n", why.c_str());
        ExitStatus() = status;
        PostMessage(B_QUIT_REQUESTED);
    }

    const MonitorOptions& fOptions;
    MonitorView fView;
    bool fStopping = false;
};

int Monitor(const MonitorOptions& options)
{
    kivel::serving::SetDefaultLaunchFlags(B_MULTIPLE_LAUNCH);
    MonitorApp* app = new MonitorApp(options);
    app->Run();
    delete app;
    return ExitStatus();
}

} // namespace

void RegisterMonitorCommand(CLI::App& app)
{
    // Options live as long as the tool's command line, which is the whole run.
    static MonitorOptions* options = new MonitorOptions;
    CLI::App* monitor = app.add_subcommand(
        "monitor", "Print one line per request the relay daemon relays, as it happens, until interrupted");
    monitor->add_option("--signature", options->filter.signatures,
                        "Only requests for this server (a shell pattern; may be given again)")
        ->allow_extra_args(false);
    monitor->add_option("--node", options->filter.nodes,
                        "Only requests to or from this node (a shell pattern; may be given again)")
        ->allow_extra_args(false);
    monitor->add_flag("--failed", options->filter.failedOnly,
                      "Only requests that were not answered: failed, dropped or not understood");
    monitor->add_option("--slower-than", options->filter.slowerThanMs,
                        "Only requests that took longer than this many milliseconds")
        ->check(NumberIn(0, HUGE_VAL, "milliseconds"));
    AddListingOptions(monitor, &options->listing);
    monitor->footer("Columns: arrival time, client team, node (B<-A: passed on to node B by the daemon of node A), "
                    "server, request, time to the answer, outcome.");
    monitor->callback([] { ExitStatus() = Monitor(*options); });
}

} // namespace kivel::tool
