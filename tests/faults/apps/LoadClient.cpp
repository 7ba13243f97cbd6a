// A client for the load cases of the fault campaign:
//   fault-load-client SIGNATURE MILLISECONDS REPLY_TIMEOUT_MS
// does relayed round trips to SIGNATURE, one after another, for MILLISECONDS (a few of them
// 'SLOW', so that some are inside the server whenever something is killed), each waiting at
// most REPLY_TIMEOUT_MS for its answer. Then it prints one line,
//   answered=N errors=N lost=N hangs=N mismatched=N
// where answered is the server's own answer to that very request, errors the relay's error
// reply (or the kit's B_NO_REPLY), lost a send or wait that failed because the daemon went
// away, hangs an answer that did not come within the bound, and mismatched an answer that was
// another request's. It stops early, after the same line, once no relay daemon runs.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <Message.h>
#include <Messenger.h>
#include <OS.h>
#include <kivel.h>

#include "RelayProtocol.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: fault-load-client SIGNATURE MILLISECONDS REPLY_TIMEOUT_MS\n");
        return 2;
    }
    const char* signature = argv[1];
    bigtime_t end = system_time() + std::atoll(argv[2]) * 1000;
    bigtime_t replyTimeout = std::atoll(argv[3]) * 1000;
    long answered = 0, errors = 0, lost = 0, hangs = 0, mismatched = 0;
    int32 serial = 0;
    unsigned seed = static_cast<unsigned>(::getpid());

    BMessenger daemon(kivel::relay::kDaemonSignature);
    bool reachable = daemon.IsValid();
    while (reachable && system_time() < end) {
        KIVEL_Messenger relay(daemon, "localhost", signature);
        BMessage request('ECHO');
        if (rand_r(&seed) % 32 == 0) {
            request.what = 'SLOW';
            request.AddInt32("ms", 1 + rand_r(&seed) % 4);
        }
        request.AddInt32("client", ::getpid());
        request.AddInt32("serial", ++serial);
        BMessage reply;
        status_t status = relay.SendMessage(&request, &reply, replyTimeout, replyTimeout);
        if (status == B_TIMED_OUT) {
            ++hangs;
        } else if (status != B_OK) {
            ++lost;
            daemon = BMessenger(kivel::relay::kDaemonSignature); // maybe another runs by now
            reachable = daemon.IsValid();
        } else if (reply.what == 'ECHR') {
            if (reply.FindInt32("client") == ::getpid() && reply.FindInt32("serial") == serial)
                ++answered;
            else
                ++mismatched;
        } else if (reply.what == kivel::relay::kErrorReply || reply.what == B_NO_REPLY) {
            ++errors;
        } else {
            ++mismatched;
        }
    }
    std::printf("answered=%ld errors=%ld lost=%ld hangs=%ld mismatched=%ld\n", answered, errors, lost, hangs,
                mismatched);
    return 0;
}
