// A server for the relay's --launch tests: its signature is in its resources, as a program the
// daemon starts on demand must have it. KIVEL_TEST_LAUNCHED_MODE picks how it behaves:
//   (unset)  registers and answers 'ECHO' with 'ECHR' and the same fields
//   exit     ends at once with status 3, before registering
//   kill     ends at once by SIGTERM, before registering
//   hang     never registers; waits until it is stopped, or until the daemon's launch of it
//            ends (so that a test that stops the daemon leaves nothing running)
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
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

bool Is(const char* mode, const char* wanted)
{
    return mode != nullptr && std::strcmp(mode, wanted) == 0;
}

} // namespace

int main()
{
    const char* mode = std::getenv("KIVEL_TEST_LAUNCHED_MODE");
    if (Is(mode, "exit"))
        return 3;
    if (Is(mode, "kill"))
        ::raise(SIGTERM); // the daemon starts its programs with every signal at its default
    if (Is(mode, "hang")) {
        // The death signal comes when the daemon's thread that started this one ends: with the
        // launch, or with the daemon. Started by a thread that is gone already: end now.
        pid_t starter = ::getppid();
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != starter)
            return 4;
        for (;;)
            ::pause();
    }
    LaunchedServer* app = new LaunchedServer;
    app->Run();
    delete app;
    return 0;
}
