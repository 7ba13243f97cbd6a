// A client of the relay daemon that asks for large answers and then stops reading, for the
// memory figures of clients that stop reading (scripts/unread-memory.py):
//   fault-unread-client SIGNATURE COUNT KIB
// sends COUNT relayed 'ECHO's to SIGNATURE, each carrying KIB KiB, without waiting, and says
// "sent N" (the sends that went). Their answers are addressed to a looper with room for one
// message, which waits on standard input at the first: the application thread, which reads the
// connections, keeps writing the requests but leaves the answers unread once that room is
// full, so they fill the ring from the daemon and then the daemon's queue. It quits at a line
// or the end of its input, without reading what came.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <Application.h>
#include <Looper.h>
#include <Message.h>
#include <Messenger.h>
#include <kivel.h>

#include "RelayProtocol.h"

namespace {

class Sink : public BLooper {
public:
    Sink() : BLooper("sink", B_NORMAL_PRIORITY, 1) {}

    void MessageReceived(BMessage*) override
    {
        char line[64];
        (void)std::fgets(line, sizeof line, stdin);
        std::_Exit(0); // at once: what came stays unread
    }
};

class UnreadClient : public BApplication {
public:
    UnreadClient(const char* signature, int count, size_t kib)
        : BApplication("application/x-vnd.kivel-fault-unread-client"), fSignature(signature), fCount(count), fKib(kib)
    {
    }

    void ReadyToRun() override
    {
        KIVEL_Messenger relay(BMessenger(kivel::relay::kDaemonSignature), "localhost", fSignature);
        auto* sink = new Sink;
        sink->Run();
        const std::string payload(fKib * 1024, 'u');
        int sent = 0;
        for (int i = 0; i < fCount; ++i) {
            BMessage request('ECHO');
            request.AddString("payload", payload.c_str());
            if (relay.SendMessage(&request, sink, 10000000) == B_OK)
                ++sent;
        }
        std::printf("sent %d\n", sent);
        std::fflush(stdout);
    }

private:
    const char* fSignature;
    int fCount;
    size_t fKib;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: fault-unread-client SIGNATURE COUNT KIB\n");
        return 2;
    }
    UnreadClient client(argv[1], std::atoi(argv[2]), static_cast<size_t>(std::atol(argv[3])));
    client.Run();
    return 0;
}
