// A server for the relay's --launch tests: its signature is in its resources, as a program the
// daemon starts on demand must have it. KIVEL_TEST_LAUNCHED_MODE picks how it behaves:
//   (unset)  registers and answers 'ECHO' with 'ECHR' and the same fields
//   exit     ends at once with status 3, before registering
//   hang     never registers; waits until it is stopped
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <Application.h>
#include <Message.h>

namespace {

constexpr const char* kSignature = "application/x-vnd.kivel-test-launched";

class LaunchedServer : public BApplication {
public:
    LaunchedServer() : BApplication(kSignature) {}

    void MessageReceived(BMessage* message) override
    {
        if (message->what != 'ECHO')
            return BApplication::MessageReceived(message);
        BMessage reply(*message);
        reply.what = 'ECHR';
        message->SendReply(&reply);
    }
};

} // namespace

int main()
{
    const char* mode = std::getenv("KIVEL_TEST_LAUNCHED_MODE");
    if (mode != nullptr && std::strcmp(mode, "exit") == 0)
        return 3;
    if (mode != nullptr && std::strcmp(mode, "hang") == 0) {
        for (;;)
            ::pause();
    }
    LaunchedServer* app = new LaunchedServer;
    app->Run();
    delete app;
    return 0;
}
