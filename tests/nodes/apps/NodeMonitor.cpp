// A monitor of the relay daemon for the multi-node tests:
//   node-monitor
// subscribes like `kivel monitor`, prints "ready" once greeted, and then one line per event,
//   event node=NODE from=NODE status=N elapsed=MICROSECONDS
// (from empty for a request of this node's own clients) until its subscription ends.
#include <cstdio>

#include <Application.h>
#include <ApplicationServing.h>
#include <Message.h>
#include <Messenger.h>

#include "RelayProtocol.h"

namespace relay = kivel::relay;

namespace {

class NodeMonitor : public BApplication {
public:
    NodeMonitor() : BApplication("application/x-vnd.kivel-test-node-monitor") {}

    void ReadyToRun() override
    {
        BMessenger daemon(relay::kDaemonSignature);
        BMessage subscribe(relay::kMonitorSubscribe);
        if (daemon.SendMessage(&subscribe, this) != B_OK)
            PostMessage(B_QUIT_REQUESTED);
    }

    void MessageReceived(BMessage* message) override
    {
        switch (message->what) {
        case relay::kMonitorHello:
            std::printf("ready\n");
            break;
        case relay::kMonitorEvent: {
            const char* node = "";
            const char* from = "";
            int64 elapsed = -1;
            message->FindString(relay::kEventNodeField, &node);
            message->FindString(relay::kEventFromNodeField, &from);
            message->FindInt64(relay::kEventElapsedField, &elapsed);
            std::printf("event node=%s from=%s status=%d elapsed=%lld\n", node, from,
                        static_cast<int>(message->FindInt32(relay::kEventStatusField)),
                        static_cast<long long>(elapsed));
            break;
        }
        case relay::kMonitorEnd:
        case relay::kErrorReply:
        case B_NO_REPLY:
            PostMessage(B_QUIT_REQUESTED);
            break;
        default:
            BApplication::MessageReceived(message);
        }
        std::fflush(stdout);
    }
};

} // namespace

int main()
{
    kivel::serving::SetDefaultLaunchFlags(B_MULTIPLE_LAUNCH);
    NodeMonitor app;
    app.Run();
    return 0;
}
