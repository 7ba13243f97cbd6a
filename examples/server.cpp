// shout-server: a service of its own behind the relay. It answers each 'SHOU' request with a
// 'SHTD' reply whose "Text" is the request's "Text" in capitals. It links only the platform:
// clients reach it through kiveld, which finds it by the signature its resources give it.
#include <cctype>
#include <string>

#include <Application.h>
#include <Message.h>

namespace {

constexpr uint32 kShout = 'SHOU';
constexpr uint32 kShouted = 'SHTD';

class ShoutServer : public BApplication {
public:
    // The signature must be the one in server.rdef, and the one the service's description
    // file names: it is how the relay daemon finds this program among the running ones.
    ShoutServer() : BApplication("application/x-vnd.example-Shouter") {}

    void MessageReceived(BMessage* message) override
    {
        if (message->what != kShout) {
            // Everything else (quit requests among it) is the application object's.
            BApplication::MessageReceived(message);
            return;
        }
        const char* text = nullptr;
        BMessage reply(kShouted);
        if (message->FindString("Text", &text) == B_OK) {
            std::string shouted(text);
            for (char& c : shouted)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            reply.AddString("Text", shouted.c_str());
        } else {
            reply.AddInt32("error", B_BAD_VALUE);
        }
        message->SendReply(&reply);
    }
};

} // namespace

int main()
{
    ShoutServer server;
    // A second instance of a single-launch server finds the first one running: InitCheck
    // says so, and Run returns at once.
    if (server.InitCheck() != B_OK)
        return 1;
    server.Run();
    return 0;
}
