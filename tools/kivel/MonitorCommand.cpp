// kivel monitor: one line per request the relay daemon relays, as it happens, until
// interrupted. The first thing to reach for when a service misbehaves.
//
// The tool becomes an application for this (multiple launch: any number may watch), because
// the daemon sends its events as messages; it subscribes with a reply handler and the daemon
// answers that subscription only when it stops.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <Application.h>
#include <ApplicationServing.h>
#include <Message.h>
#include <Messenger.h>
#include <fmt/format.h>

#include "CommandLine.h"
#include "Commands.h"
#include "ExitCodes.h"
#include "MonitorCapture.h"
#include "MonitorView.h"
#include "Output.h"
#include "RelayProtocol.h"

namespace kivel::tool {
namespace {

// Given to the BApplication constructor by MonitorApp. Monitor() sets multiple launch first, so
// that several monitors can run under this one signature.
constexpr const char* kToolSignature = "application/x-vnd.hdw-kivel-tool";

struct MonitorOptions {
    MonitorFilter filter;
    ListingOptions listing;
    bool body = false;
    size_t bodyLimit = kDefaultBodyLimit;
    std::string capture; // the file every event goes to, when set
    std::string read;    // the capture shown in place of the daemon's events, when set
};

// The banner a greeting makes, live or read from a capture.
std::string Banner(const BMessage& hello, const char* how)
{
    const char* node = "";
    hello.FindString(relay::kEventNodeField, &node);
    return fmt::format("{} kiveld (pid {}, node {})", how, hello.FindInt32(relay::kEventTeamField), node);
}

MonitorView MakeView(const MonitorOptions& options)
{
    MonitorView view(options.listing.json, ColourFor(STDOUT_FILENO));
    if (options.body)
        view.ShowBodies(options.bodyLimit);
    return view;
}

// The banner is a legend line: without the legend (or in JSON) it is said on standard error,
// where it still tells a person what the lines are.
bool WriteBanner(const MonitorOptions& options, const MonitorView& view, const std::string& banner)
{
    if (options.listing.legend && !options.listing.json)
        return Print(banner + "\n" + view.Legend());
    std::fprintf(stderr, "kivel monitor: %s\n", banner.c_str());
    return true;
}

class MonitorApp : public BApplication {
public:
    explicit MonitorApp(const MonitorOptions& options)
        : BApplication(kToolSignature),
          fOptions(options),
          fView(MakeView(options))
    {
    }

    void ReadyToRun() override
    {
        if (!fOptions.capture.empty()) {
            std::string error;
            bool refused;
            if (!fCapture.Open(fOptions.capture, &error, &refused))
                return Stop(error, refused ? kExitCantCreate : kExitIo);
        }
        status_t status;
        BMessenger daemon(relay::kDaemonSignature, -1, &status);
        if (status == B_OK) {
            BMessage subscribe(relay::kMonitorSubscribe);
            // The daemon copies contents only for monitors that ask: a capture holds them.
            if (fOptions.body || !fOptions.capture.empty())
                subscribe.AddBool(relay::kMonitorBodiesField, true);
            status = daemon.SendMessage(&subscribe, this);
        }
        if (status != B_OK)
            Stop(std::string("the relay daemon (") + relay::kDaemonSignature + ") is not running", kExitUnavailable);
    }

    void MessageReceived(BMessage* message) override
    {
        switch (message->what) {
        case relay::kMonitorHello: {
            Capture(*message);
            if (!WriteBanner(fOptions, fView, Banner(*message, "monitoring")) || !Flush())
                Stop("", kExitIo);
            break;
        }
        case relay::kMonitorEvent: {
            Capture(*message);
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

    bool QuitRequested() override
    {
        std::string error;
        if (!fCapture.Close(&error)) {
            std::fprintf(stderr, "kivel monitor: %s\n", error.c_str());
            ExitStatus() = kExitIo;
        }
        return BApplication::QuitRequested();
    }

private:
    // Every message of the daemon's goes to the capture, whatever the filters show.
    void Capture(const BMessage& message)
    {
        std::string error;
        if (!fOptions.capture.empty() && !fStopping && !fCapture.Write(message, &error))
            Stop(error, kExitIo);
    }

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
    CaptureWriter fCapture;
    bool fStopping = false;
};

// --read: a capture shown as the daemon's events were, through the same filters.
int ReadCapture(const MonitorOptions& options)
{
    const std::string& path = options.read;
    std::FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rbe");
    if (file == nullptr)
        return Complain("kivel monitor", errno == ENOENT ? kExitNoInput : kExitIo,
                        fmt::format("cannot read {}: {}", path, std::strerror(errno)));
    struct stat status;
    if (::fstat(::fileno(file), &status) == 0 && S_ISDIR(status.st_mode)) {
        std::fclose(file);
        return Complain("kivel monitor", kExitData, fmt::format("{}: is a directory, not a capture", path));
    }
    MonitorView view = MakeView(options);
    CaptureReader reader(file);
    std::string error;
    int exit = kExitOk;
    if (reader.Start(&error)) {
        BMessage record;
        CaptureReader::Result result;
        while ((result = reader.Next(&record, &error)) == CaptureReader::Result::kRecord) {
            bool written = true;
            if (record.what == relay::kMonitorHello) {
                written = WriteBanner(options, view, Banner(record, "captured from"));
            } else {
                MonitorEvent event = MonitorEvent::From(record);
                if (options.filter.Passes(event))
                    written = Print(view.Line(event));
            }
            if (!written)
                break;
        }
        if (result == CaptureReader::Result::kBad)
            exit = Complain("kivel monitor", kExitData, path + ": " + error);
    } else {
        exit = Complain("kivel monitor", error.rfind("cannot read", 0) == 0 ? kExitIo : kExitData,
                        path + ": " + error);
    }
    if (file != stdin)
        std::fclose(file);
    return FinishOutput(exit);
}

int Monitor(const MonitorOptions& options)
{
    if (!options.read.empty())
        return ReadCapture(options);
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
    monitor->add_flag("--body", options->body,
                      "Show each request and its answer as `kivel call` prints them (in JSON too)");
    monitor->add_option("--body-limit", options->bodyLimit,
                        "Cut each request and answer shown at this many bytes (0: never; default "
                            + std::to_string(kDefaultBodyLimit) + ")")
        ->check(NumberIn(0, 1e12, "bytes", true));
    auto* capture = monitor->add_option("--capture", options->capture,
                                        "Write every event, with its request and answer, to this file as well");
    monitor->add_option("--read", options->read,
                        "Show the events of a file --capture wrote (or - for standard input) instead")
        ->excludes(capture);
    AddListingOptions(monitor, &options->listing);
    monitor->footer("Columns: arrival time, client team, node (B<-A: passed on to node B by the daemon of node A), "
                    "server, request, time to the answer, outcome.");
    monitor->callback([] { ExitStatus() = Monitor(*options); });
}

} // namespace kivel::tool
