// shout-client TEXT...: asks the service "Shout" of the group "ExampleText" to shout TEXT and
// prints the answer. It knows neither the server's signature nor its node: the service's
// description file on the boot volume says both, and libkivel's OpenService reads it.
#include <cstdio>
#include <string>

#include <Application.h>
#include <Message.h>

#include <kivel.h>

namespace {

constexpr uint32 kShouted = 'SHTD';
constexpr bigtime_t kTimeout = 10 * 1000 * 1000; // µs, for the send and for the answer

class ShoutClient : public BApplication {
public:
    explicit ShoutClient(std::string text)
        : BApplication("application/x-vnd.example-ShoutClient"), fText(std::move(text))
    {
    }

    int ExitStatus() const { return fExitStatus; }

    void ReadyToRun() override
    {
        Ask();
        PostMessage(B_QUIT_REQUESTED);
    }

private:
    void Ask()
    {
        int32 what = 0;
        // Null when the service is not described or kiveld does not run; OpenService has
        // told the user why in an alert already.
        KIVEL_Messenger* service = OpenService("ExampleText", "Shout", &what);
        if (service == nullptr)
            return;
        BMessage request(static_cast<uint32>(what));
        request.AddString("Text", fText.c_str());
        BMessage reply;
        status_t status = service->SendMessage(&request, &reply, kTimeout, kTimeout);
        delete service;

        const char* shouted = nullptr;
        if (status == B_OK && reply.what == kShouted && reply.FindString("Text", &shouted) == B_OK) {
            std::printf("%s\n", shouted);
            fExitStatus = 0;
            return;
        }
        // When the relay could not deliver the request, its error reply says why in words.
        const char* reason = nullptr;
        if (status == B_OK && reply.FindString("kivel:reason", &reason) == B_OK)
            std::fprintf(stderr, "shout-client: %s\n", reason);
        else
            std::fprintf(stderr, "shout-client: no answer (status %d)\n", static_cast<int>(status));
    }

    std::string fText;
    int fExitStatus = 1;
};

} // namespace

int main(int argc, char** argv)
{
    std::string text;
    for (int i = 1; i < argc; ++i)
        text += (i > 1 ? " " : "") + std::string(argv[i]);
    if (text.empty()) {
        std::fprintf(stderr, "usage: shout-client TEXT...\n");
        return 64;
    }
    ShoutClient client(text);
    if (client.InitCheck() != B_OK)
        return 1;
    client.Run();
    return client.ExitStatus();
}
