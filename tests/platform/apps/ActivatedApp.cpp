// An application started through a socket, for the tests of the kit's activation: started by
// a service manager for a connection to its activation socket, it takes that socket over
// (LISTEN_FDS, LISTEN_PID, the descriptors from 3 on) and answers 'ECHO' with 'ECHR' and the
// same fields, plus "adopted" (the status of taking the socket passed on) and "refused" (that
// of handing the kit a descriptor that is no listening socket).
//
//   activated-app SIGNATURE
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <Application.h>
#include <ApplicationServing.h>
#include <Message.h>

namespace {

class ActivatedApp : public BApplication {
public:
    explicit ActivatedApp(const char* signature) : BApplication(signature) {}

    void MessageReceived(BMessage* message) override
    {
        if (message->what != 'ECHO')
            return BApplication::MessageReceived(message);
        BMessage reply(*message);
        reply.what = 'ECHR';
        reply.AddInt32("adopted", adopted);
        reply.AddInt32("refused", refused);
        message->SendReply(&reply);
    }

    status_t adopted = B_NO_INIT;
    status_t refused = B_NO_INIT;
};

// The number of descriptors passed on to this very process.
int PassedSockets()
{
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    if (pid == nullptr || count == nullptr || std::atol(pid) != ::getpid())
        return 0;
    return std::atoi(count);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    auto* app = new ActivatedApp(argv[1]);
    if (app->InitCheck() != B_OK)
        return 3;
    if (PassedSockets() >= 1)
        app->adopted = kivel::serving::AddListeningSocket(app, 3);
    int pipeEnds[2];
    if (::pipe(pipeEnds) == 0) {
        app->refused = kivel::serving::AddListeningSocket(app, pipeEnds[0]); // taken over, and closed
        ::close(pipeEnds[1]);
    }
    app->Run();
    delete app;
    return 0;
}
