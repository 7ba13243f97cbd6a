// A monitor of the relay daemon that asks for no contents, for the tool's tests:
//   tool-bare-monitor
// subscribes as `kivel monitor` does without --body, prints "ready" once greeted, and then
// for each event the names of all its fields,
//   event FIELD FIELD ...
// until its subscription ends.
#include <cstdio>
#include <string>

#include <Application.h>
#include <ApplicationServing.h>
#include <Message.h>
#include <Messenger.h>

#include "RelayProtocol.h"

namespace relay = kivel::relay;

namespace {

class BareMonitor : public BApplication {
public:
    BareMonitor() : BApplication("application/x-vnd.kivel-test-bare-monitor") {}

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
            std::string line = "event";
            char* name = nullptr;
            type_code type;
            for (int32 i = 0; message->GetInfo(B_ANY_TYPE, i, &name, &type) == B_OK; ++i)
                line += std::string(" ") + name;
            std::printf("%s\n", line.c_str());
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
    BareMonitor app;
    app.Run();
    return 0;
}
