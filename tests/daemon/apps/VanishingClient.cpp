// A client for the relay test of a client that goes away with its request on its way:
//   relay-vanishing-client HELD_SIGNATURE ECHO_SIGNATURE
// sends 'LATE' to the first server (which holds it unanswered) and then 'ECHO' to the second,
// both through the relay daemon on one connection; once the echo is back, the daemon has the
// held request, and the client says "ready" and waits to be killed.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <unistd.h>

#include <Handler.h>
#include <Looper.h>
#include <Message.h>
#include <Messenger.h>
#include <kivel.h>

#include "RelayProtocol.h"

namespace {

class EchoWaiter : public BHandler {
public:
    void MessageReceived(BMessage* message) override
    {
        std::lock_guard lock(fMutex);
        fEchoed = fEchoed || message->what == 'ECHR';
        fChanged.notify_all();
    }
    bool Wait()
    {
        std::unique_lock lock(fMutex);
        return fChanged.wait_for(lock, std::chrono::seconds(10), [&] { return fEchoed; });
    }

private:
    std::mutex fMutex;
    std::condition_variable fChanged;
    bool fEchoed = false;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    BLooper* looper = new BLooper("replies");
    EchoWaiter waiter;
    looper->Lock();
    looper->AddHandler(&waiter);
    looper->Unlock();
    looper->Run();
    BMessenger daemon(kivel::relay::kDaemonSignature);
    KIVEL_Messenger held(daemon, "localhost", argv[1]);
    KIVEL_Messenger echo(daemon, "localhost", argv[2]);
    BMessage late('LATE');
    BMessage ping('ECHO');
    if (held.SendMessage(&late, &waiter, B_INFINITE_TIMEOUT) != B_OK
        || echo.SendMessage(&ping, &waiter, B_INFINITE_TIMEOUT) != B_OK || !waiter.Wait())
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}
