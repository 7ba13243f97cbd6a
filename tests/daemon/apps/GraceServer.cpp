// A server for the tests of how the daemon stops the servers it started: its signature is in
// its resources. It answers 'ECHO' with 'ECHR', its "pid", and whether the daemon's service
// manager socket reached it ("notify-socket": bool). KIVEL_TEST_GRACE_MODE picks how it ends:
//   (unset)   when asked to quit, SIGTERM among the ways
//   stubborn  never by SIGTERM, which it ignores
//   once      by itself, right after its first answer
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <Application.h>
#include <Message.h>

namespace {

constexpr const char* kSignature = "application/x-vnd.kivel-test-grace";

class GraceServer : public BApplication {
public:
    explicit GraceServer(bool once) : BApplication(kSignature), fOnce(once) {}

    void MessageReceived(BMessage* message) override
    {
        if (message->what != 'ECHO')
            return BApplication::MessageReceived(message);
        BMessage reply('ECHR');
        reply.AddInt32("pid", ::getpid());
        reply.AddBool("notify-socket", std::getenv("NOTIFY_SOCKET") != nullptr);
        message->SendReply(&reply);
        if (fOnce)
            Quit();
    }

private:
    bool fOnce;
};

bool Is(const char* mode, const char* wanted)
{
    return mode != nullptr && std::strcmp(mode, wanted) == 0;
}

} // namespace

int main()
{
    const char* mode = std::getenv("KIVEL_TEST_GRACE_MODE");
    auto* app = new GraceServer(Is(mode, "once"));
    // After the application object, which made SIGTERM a quit request.
    if (Is(mode, "stubborn"))
        ::signal(SIGTERM, SIG_IGN);
    app->Run();
    delete app;
    return 0;
}
