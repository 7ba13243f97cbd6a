// A monitor of the relay daemon that stops reading, for the slow-monitor case:
//   fault-stalled-monitor [bodies]
// subscribes like `kivel monitor` (like `kivel monitor --body` with "bodies"), says "ready"
// once greeted, and then its application thread waits for a line on standard input without
// reading any socket, however much the daemon sends. After that line it reads again, counting
// events, until its subscription is answered; then it prints
//   end what=CODE status=N reason=TEXT events=N
// (CODE as the relay protocol prints codes; status and reason as the answer carries them: in
// "kivel:status" and "kivel:reason" for an error reply, in the monitor protocol's "status" and
// "reason" for the end of the subscription; empty when absent) and quits.
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include <Application.h>
#include <ApplicationServing.h>
#include <Message.h>
#include <Messenger.h>

#include "RelayProtocol.h"

namespace relay = kivel::relay;

namespace {

class StalledMonitor : public BApplication {
public:
    explicit StalledMonitor(bool bodies)
        : BApplication("application/x-vnd.kivel-fault-stalled-monitor"), fBodies(bodies)
    {
    }

    void ReadyToRun() override
    {
        BMessenger daemon(relay::kDaemonSignature);
        BMessage subscribe(relay::kMonitorSubscribe);
        if (fBodies)
            subscribe.AddBool(relay::kMonitorBodiesField, true);
        if (daemon.SendMessage(&subscribe, this) != B_OK) {
            std::printf("end what=none status=0 reason=no-daemon events=0\n");
            std::fflush(stdout);
            PostMessage(B_QUIT_REQUESTED);
        }
    }

    void MessageReceived(BMessage* message) override
    {
        if (message->what == relay::kMonitorHello) {
            std::printf("ready\n");
            std::fflush(stdout);
            // Stalls the only thread that reads this process's connections.
            char line[64];
            if (std::fgets(line, sizeof line, stdin) == nullptr)
                std::clearerr(stdin);
            return;
        }
        if (message->what == relay::kMonitorEvent) {
            ++fEvents;
            return;
        }
        if (message->IsReply()) {
            // An error reply says why in its own fields, the end of a subscription in the
            // monitor protocol's.
            bool isEnd = message->what == relay::kMonitorEnd;
            const char* reason = "";
            message->FindString(isEnd ? relay::kEventReasonField : relay::kReasonField, &reason);
            int32 status = 0;
            message->FindInt32(isEnd ? relay::kEventStatusField : relay::kStatusField, &status);
            std::string text = reason;
            for (char& c : text) {
                if (c == '\n')
                    c = ' ';
            }
            std::printf("end what=%s status=%d reason=%s events=%ld\n", relay::CodeText(message->what).c_str(),
                        status, text.c_str(), fEvents);
            std::fflush(stdout);
            PostMessage(B_QUIT_REQUESTED);
            return;
        }
        BApplication::MessageReceived(message);
    }

private:
    bool fBodies;
    long fEvents = 0;
};

} // namespace

int main(int argc, char** argv)
{
    kivel::serving::SetDefaultLaunchFlags(B_MULTIPLE_LAUNCH);
    StalledMonitor* app = new StalledMonitor(argc > 1 && std::strcmp(argv[1], "bodies") == 0);
    app->Run();
    delete app;
    return 0;
}
