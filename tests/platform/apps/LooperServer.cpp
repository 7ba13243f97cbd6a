// A server for the looper tests: a looper that can be held while messages pile up for it, and
// the process's limits at hand.
//   test-looper-server SIGNATURE [--nofile N] [--gate CAPACITY]
// The application answers
//   'ECHO' -> 'ECHR' with the same fields       'GATE' -> 'GATR' with the gate looper in "gate"
//   'OPEN' -> releases the gate, then 'DONE'    'KEEP' -> kept, never answered
// and the gate looper (its queue holds CAPACITY messages, 4 by default)
//   'HOLD' -> holds the gate's thread until 'OPEN'
//   'FLOD' -> counted; its "seq" should be the count so far
//   'CNT_' -> 'CNTR' with "count" and "in_order", as soon as "expect" floods came
// --nofile lowers the process's descriptor limit to N before anything opens. Every time the kit
// reports work turned away, a line "pressure descriptors|cap STATUS" goes to standard output.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <Application.h>
#include <Looper.h>
#include <Message.h>
#include <Messenger.h>

#include "TurnedAway.h"

namespace {

std::mutex gGateMutex;
std::condition_variable gGateOpened;
bool gGateOpen = false;

void ReportRefusal(kivel::platform::TurnedAway kind, status_t status)
{
    using kivel::platform::TurnedAway;
    if (kind != TurnedAway::kOutOfDescriptors && kind != TurnedAway::kConnectionCap)
        return; // the tests read refused accepts only
    char line[64];
    int length = std::snprintf(line, sizeof line, "pressure %s %d\n",
                               kind == kivel::platform::TurnedAway::kOutOfDescriptors ? "descriptors" : "cap",
                               static_cast<int>(status));
    (void)!::write(1, line, static_cast<size_t>(length));
}

class Gate : public BLooper {
public:
    explicit Gate(int32 capacity) : BLooper("gate", B_NORMAL_PRIORITY, capacity) {}

    void MessageReceived(BMessage* message) override
    {
        switch (message->what) {
        case 'HOLD': {
            std::unique_lock lock(gGateMutex);
            gGateOpened.wait(lock, [] { return gGateOpen; });
            break;
        }
        case 'FLOD':
            if (message->FindInt32("seq") != fCount)
                fInOrder = false;
            ++fCount;
            AnswerCount();
            break;
        case 'CNT_':
            fExpect = message->FindInt32("expect");
            delete fCountRequest;
            fCountRequest = DetachCurrentMessage();
            AnswerCount();
            break;
        default:
            BLooper::MessageReceived(message);
        }
    }

private:
    void AnswerCount()
    {
        if (fCountRequest == nullptr || fCount < fExpect)
            return;
        BMessage reply('CNTR');
        reply.AddInt32("count", fCount);
        reply.AddBool("in_order", fInOrder);
        fCountRequest->SendReply(&reply);
        delete fCountRequest;
        fCountRequest = nullptr;
    }

    int32 fCount = 0;
    bool fInOrder = true;
    int32 fExpect = 0;
    BMessage* fCountRequest = nullptr;
};

class LooperServer : public BApplication {
public:
    LooperServer(const char* signature, int32 gateCapacity) : BApplication(signature)
    {
        fGate = new Gate(gateCapacity);
        fGate->Run();
    }

    void MessageReceived(BMessage* message) override
    {
        switch (message->what) {
        case 'ECHO': {
            BMessage reply(*message);
            reply.what = 'ECHR';
            message->SendReply(&reply);
            break;
        }
        case 'GATE': {
            BMessage reply('GATR');
            reply.AddMessenger("gate", BMessenger(fGate));
            message->SendReply(&reply);
            break;
        }
        case 'OPEN': {
            {
                std::lock_guard lock(gGateMutex);
                gGateOpen = true;
            }
            gGateOpened.notify_all();
            message->SendReply('DONE');
            break;
        }
        case 'KEEP':
            fKept.push_back(DetachCurrentMessage());
            break;
        default:
            BApplication::MessageReceived(message);
        }
    }

private:
    Gate* fGate;
    std::vector<BMessage*> fKept; // never answered: the process ends with them
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: test-looper-server SIGNATURE [--nofile N] [--gate CAPACITY]\n");
        return 2;
    }
    int32 gateCapacity = 4;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--nofile") == 0) {
            rlimit limit;
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = static_cast<rlim_t>(std::atoi(argv[i + 1]));
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                std::perror("setrlimit");
                return 2;
            }
        } else if (std::strcmp(argv[i], "--gate") == 0) {
            gateCapacity = std::atoi(argv[i + 1]);
        }
    }
    kivel::platform::SetTurnedAwayHook(ReportRefusal);
    LooperServer* app = new LooperServer(argv[1], gateCapacity);
    app->Run();
    delete app;
    return 0;
}
