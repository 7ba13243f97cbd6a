// A server for the multi-node tests:
//   node-server SIGNATURE
// answers 'BIG_' with 'BIGR' holding a string "blob" of "bytes" bytes (an answer as large as
// its caller asks), and keeps every 'HOLD' unanswered for as long as it runs, printing "held"
// for each, so that a test knows the request has arrived.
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
