// kivel monitor: one line per request the relay daemon relays, as it happens, until
// interrupted. The first thing to reach for when a service misbehaves.
//
// The tool becomes an application for this (multiple launch: any number may watch), because
// the daemon sends its events as messages; it subscribes with a reply handler and the daemon
// answers that subscription only when it stops.
#include <cstdio>
#include <ctime>
#include <string>

#include <Application.h>
#include <ApplicationServing.h>
#include <Message.h>
#include <Messenger.h>

#include "Commands.h"
#include "FourCC.h"
#include "RelayProtocol.h"

namespace kivel::tool {
namespace {

// Given to the BApplication constructor by MonitorApp. Monitor() sets multiple launch first, so
// that several monitors can run under this one signature.
constexpr const char* kToolSignature = "application/x-vnd.hdw-kivel-tool";

// Splits the microseconds into whole seconds, shown as local time of day, and a six-digit
// remainder: 1500000 gives second 1 and the fraction .500000. The date is not shown.
std::string TimeText(int64 micros)
{
    time_t seconds = static_cast<time_t>(micros / 1000000);
    tm local;
    ::localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06lld", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<long long>(micros % 1000000));
    return text;
}

// The strings start as "" so that there is something to print for a field the lookup does not fill
// in. A failure status is tested before the reply code, so a failed request shows its reason and
// its reply code is not looked at.
void PrintEvent(const BMessage& event)
{
    int64 time = 0;
    int64 elapsed = 0;
    const char* node = "";
    const char* signature = "";
    const char* reason = "";
    event.FindInt64(relay::kEventTimeField, &time);
    event.FindInt64(relay::kEventElapsedField, &elapsed);
    event.FindString(relay::kEventNodeField, &node);
    event.FindString(relay::kEventSignatureField, &signature);
    event.FindString(relay::kEventReasonField, &reason);
    int32 team = event.FindInt32(relay::kEventTeamField);
    status_t status = event.FindInt32(relay::kEventStatusField);
    uint32 reply = static_cast<uint32>(event.FindInt32(relay::kEventReplyField));
    std::string outcome;
    if (status != B_OK)
        outcome = std::string("failed (") + status_text(status) + ": " + reason + ")";
    else if (reply == B_NO_REPLY)
        outcome = "dropped (B_NO_REPLY)";
    else
        outcome = "-> " + platform::FourCCText(reply);
    uint32 what = static_cast<uint32>(event.FindInt32(relay::kEventWhatField));
    std::printf("%s  team %s  %s  %s  %s  %s  %lld us\n", TimeText(time).c_str(),
                team < 0 ? "?" : std::to_string(team).c_str(), *node != '\0' ? node : "\"\"",
                *signature != '\0' ? signature : "\"\"", platform::FourCCText(what).c_str(), outcome.c_str(),
                static_cast<long long>(elapsed));
    // Standard output is fully buffered when it goes to a pipe or a file. Without the flush, lines
    // would sit in the buffer instead of appearing as requests happen.
    std::fflush(stdout);
}

// Lives entirely on messages: ReadyToRun subscribes, MessageReceived prints what the daemon sends,
// and Stop ends the loop. Events and the answer to the subscription arrive at the same handler, so
// one switch covers both.
class MonitorApp : public BApplication {
public:
    MonitorApp() : BApplication(kToolSignature) {}

    void ReadyToRun() override
    {
        status_t status;
        BMessenger daemon(relay::kDaemonSignature, -1, &status);
        if (status == B_OK) {
            // Passing this object as the reply handler keeps SendMessage from waiting for the
            // answer, so the loop stays free to print events in the meantime.
            BMessage subscribe(relay::kMonitorSubscribe);
            status = daemon.SendMessage(&subscribe, this);
        }
        if (status != B_OK)
            Stop(std::string("the relay daemon (") + relay::kDaemonSignature + ") is not running", 1);
    }

    void MessageReceived(BMessage* message) override
    {
        switch (message->what) {
        // The greeting reuses the event fields: here the team field carries the daemon's process
        // id and the node field its own node name.
        case relay::kMonitorHello: {
            const char* node = "";
            message->FindString(relay::kEventNodeField, &node);
            std::printf("monitoring kiveld (pid %d, node %s); one line per request: time, client team, "
                        "node, server, request, outcome, round trip\n",
                        message->FindInt32(relay::kEventTeamField), node);
            std::fflush(stdout);
            break;
        }
        case relay::kMonitorEvent:
            PrintEvent(*message);
            break;
        case relay::kMonitorEnd: {
            // The daemon stops, or lets this monitor go and says why (it fell behind).
            status_t status = message->FindInt32(relay::kEventStatusField);
            // The reason is used only when the daemon dropped this monitor, which exits with 1. An
            // ordinary stop exits with 0.
            const char* reason = "";
            message->FindString(relay::kEventReasonField, &reason);
            if (status == B_OK || status == relay::kStoppingStatus)
                Stop("the relay daemon stopped", 0);
            else
                Stop(std::string("the relay daemon dropped this monitor: ") + reason, 1);
            break;
        }
        case relay::kErrorReply: {
            const char* reason = "";
            message->FindString(relay::kReasonField, &reason);
            Stop(std::string("the relay daemon refused: ") + reason, 1);
            break;
        }
        case B_NO_REPLY:
            Stop("lost the relay daemon", 1);
            break;
        default:
            BApplication::MessageReceived(message);
        }
    }

private:
    // Sets the exit status before posting the quit request. The request is handled after the
    // current message, then Run() returns and Monitor() reads the status back. A later call before
    // that would replace the status.
    void Stop(const std::string& why, int status)
    {
        std::fprintf(stderr, "kivel monitor: %s\n", why.c_str());
        ExitStatus() = status;
        PostMessage(B_QUIT_REQUESTED);
    }
};

int Monitor()
{
    // Has to come before the application object is constructed, so that the launch flags are
    // already in place when it starts up.
    kivel::serving::SetDefaultLaunchFlags(B_MULTIPLE_LAUNCH);
    MonitorApp* app = new MonitorApp;
    app->Run();
    delete app;
    return ExitStatus();
}

} // namespace

void RegisterMonitorCommand(CLI::App& app)
{
    CLI::App* monitor = app.add_subcommand(
        "monitor", "Print one line per request the relay daemon relays, as it happens, until interrupted");
    monitor->callback([] { ExitStatus() = Monitor(); });
}

} // namespace kivel::tool
