// A client for the relay test of a request addressed to its own sender:
//   relay-self-client SIGNATURE
// runs as an application with SIGNATURE and, from its application thread, sends 'ECHO'
// through the relay daemon to the application with that same signature, waiting at most
// five seconds for the answer. Prints one line, "CODE STATUS REASON": the answer's code, and
// the status and reason of an error reply ("-" when it is none), or "send STATUS" when the
// send itself failed.
#include <cstdio>

#include <Application.h>
#include <ApplicationServing.h>
#include <Message.h>
#include <Messenger.h>
#include <kivel.h>

#include "RelayProtocol.h"

namespace {

namespace relay = kivel::relay;

class SelfClient : public BApplication {
public:
    explicit SelfClient(const char* signature) : BApplication(signature), fSignature(signature) {}

    void ReadyToRun() override
    {
        BMessenger daemon(relay::kDaemonSignature);
        KIVEL_Messenger self(daemon, relay::kLocalNodeAlias, fSignature);
        BMessage request('ECHO');
        BMessage reply;
        status_t status = self.SendMessage(&request, &reply, B_INFINITE_TIMEOUT, 5000000);
        if (status != B_OK) {
            std::printf("send %s\n", status_text(status));
        } else {
            const char* reason = "-";
            reply.FindString(relay::kReasonField, &reason);
            std::printf("%s %d %s\n", relay::CodeText(reply.what).c_str(),
                        static_cast<int>(reply.FindInt32(relay::kStatusField)), reason);
        }
        std::fflush(stdout);
        PostMessage(B_QUIT_REQUESTED);
    }

private:
    const char* fSignature;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    kivel::serving::SetDefaultLaunchFlags(B_MULTIPLE_LAUNCH);
    SelfClient* app = new SelfClient(argv[1]);
    app->Run();
    delete app;
    return 0;
}
