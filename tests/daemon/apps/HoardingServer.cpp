// A server for the relay's limit tests: reads every request and never answers one.
//   relay-hoarding-server SIGNATURE
// Each request is kept, owed its answer, with its fields dropped: the server itself stays
// small however much it is sent, while every request stays open in the daemon.
#include <cstdio>
#include <memory>
#include <vector>

#include <Application.h>
#include <Message.h>

namespace {

class HoardingServer : public BApplication {
public:
    explicit HoardingServer(const char* signature) : BApplication(signature) {}

    void MessageReceived(BMessage*) override
    {
        std::unique_ptr<BMessage> kept(DetachCurrentMessage());
        kept->MakeEmpty(); // its reply route stays: the sender is still owed an answer
        fKept.push_back(std::move(kept));
    }

private:
    std::vector<std::unique_ptr<BMessage>> fKept;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: relay-hoarding-server SIGNATURE\n");
        return 2;
    }
    HoardingServer* app = new HoardingServer(argv[1]);
    app->Run();
    delete app;
    return 0;
}
