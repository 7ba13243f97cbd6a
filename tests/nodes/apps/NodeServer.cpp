// A server for the multi-node tests:
//   node-server SIGNATURE
// answers 'BIG_' with 'BIGR' holding a string "blob" of "bytes" bytes (an answer as large as
// its caller asks), and keeps every 'HOLD' unanswered for as long as it runs, printing "held"
// for each, so that a test knows the request has arrived. A 'RUN_' is a request that does
// something: it prints "ran ID" (its int32 "id") before anything else, so that the output is
// the log of what ran, then waits its "ms" and answers 'RUNR' with the "id" and a "blob" of
// "bytes" bytes.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <Application.h>
#include <Message.h>

namespace {

class NodeServer : public BApplication {
public:
    explicit NodeServer(const char* signature) : BApplication(signature) {}

    void MessageReceived(BMessage* message) override
    {
        switch (message->what) {
        case 'BIG_': {
            BMessage reply('BIGR');
            reply.AddString("blob", std::string(static_cast<size_t>(message->FindInt32("bytes")), 'y').c_str());
            message->SendReply(&reply);
            break;
        }
        case 'RUN_': {
            int32 id = message->FindInt32("id");
            std::printf("ran %d\n", static_cast<int>(id));
            std::fflush(stdout);
            if (int32 ms = message->FindInt32("ms"); ms > 0)
                snooze(static_cast<bigtime_t>(ms) * 1000);
            BMessage reply('RUNR');
            reply.AddInt32("id", id);
            reply.AddString("blob", std::string(static_cast<size_t>(message->FindInt32("bytes")), 'r').c_str());
            message->SendReply(&reply);
            break;
        }
        case 'HOLD':
            fHeld.emplace_back(DetachCurrentMessage());
            std::printf("held\n");
            std::fflush(stdout);
            break;
        default:
            BApplication::MessageReceived(message);
        }
    }

private:
    std::vector<std::unique_ptr<BMessage>> fHeld;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    NodeServer app(argv[1]);
    app.Run();
    return 0;
}
