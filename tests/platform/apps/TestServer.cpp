// A small application for the cross-process tests: answers by command code.
//   test-server SIGNATURE [--single]
//   'ECHO' -> 'ECHR' with the same fields       'SLOW' -> 'ECHR' after "ms" milliseconds
//   'DROP' -> no answer (deleted unanswered)    'DIE_' -> exits at once, answering nothing
//   'LATE' -> detached, answered 'ECHR' from the next message that arrives
//   'kvrq' -> 'ECHR' with the same fields, so it can stand in for the relay daemon
//   'ASK_' -> 'QUES', a reply that waits for its own answer; 'GOT_' then tells what that was
//   anything else -> the default handling
// With --loopers N, 'WHO_' is answered by N loopers that read the connections, each with
// "thread" (its own), and everything else by the application as above.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <Application.h>
#include <ApplicationServing.h>
#include <Message.h>
#include <Messenger.h>

namespace {

class TestServer : public BApplication {
public:
    explicit TestServer(const char* signature) : BApplication(signature) {}

    void MessageReceived(BMessage* message) override
    {
        if (fLate != nullptr && message->what != 'LATE') {
            BMessage reply(*fLate);
            reply.what = 'ECHR';
            fLate->SendReply(&reply);
            delete fLate;
            fLate = nullptr;
        }
        switch (message->what) {
        case 'ECHO':
        case 'kvrq':
        case 'SLOW': {
            if (message->what == 'SLOW')
                ::usleep(static_cast<useconds_t>(message->FindInt32("ms")) * 1000);
            BMessage reply(*message);
            reply.what = 'ECHR';
            message->SendReply(&reply);
            break;
        }
        case 'ASK_': {
            BMessage question('QUES');
            BMessage answer;
            status_t status = message->SendReply(&question, &answer, B_INFINITE_TIMEOUT, 5000000);
            fAnswer = answer;
            fAnswer.AddInt32("status", status);
            break;
        }
        case 'GOT_': {
            BMessage reply(fAnswer);
            message->SendReply(&reply);
            break;
        }
        case 'DROP':
            break;
        case 'DIE_':
            ::_exit(3);
        case 'LATE':
            fLate = DetachCurrentMessage();
            break;
        default:
            BApplication::MessageReceived(message);
        }
    }

private:
    BMessage* fLate = nullptr;
    BMessage fAnswer;
};

class ConnectionLooper : public BLooper {
public:
    void MessageReceived(BMessage* message) override
    {
        if (message->what != 'WHO_')
            return BLooper::MessageReceived(message);
        BMessage reply('ECHR');
        reply.AddInt32("thread", find_thread(NULL));
        message->SendReply(&reply);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: test-server SIGNATURE [--single]\n");
        return 2;
    }
    if (argc > 2 && std::strcmp(argv[2], "--single") == 0)
        kivel::serving::SetDefaultLaunchFlags(B_SINGLE_LAUNCH);
    TestServer* app = new TestServer(argv[1]);
    if (argc > 3 && std::strcmp(argv[2], "--loopers") == 0) {
        int count = std::atoi(argv[3]);
        BLooper* loopers[16];
        for (int i = 0; i < count && i < 16; ++i) {
            loopers[i] = new ConnectionLooper;
            loopers[i]->Run();
        }
        kivel::serving::SetConnectionLoopers(app, loopers, count < 16 ? count : 16, 'WHO_');
    }
    app->Run();
    delete app;
    return 0;
}
