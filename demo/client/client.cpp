// KVCL: times one hundred factorial round trips through the service relay.
#include <cstdio>

#include <Application.h>
#include <Message.h>
#include <OS.h>

#include <kivel.h>

// Fetches a relay messenger for a factorial service, then sends it the same request up to a
// hundred times in sequence, each send blocking until the answer or a failure is in. All of this
// happens inside ReadyToRun, before the message loop starts. The first reply without a result ends
// the run, and the timing is printed either way.
class clientApplication : public BApplication {
public:
    clientApplication();
    virtual ~clientApplication();
    virtual void ReadyToRun();
};

clientApplication::clientApplication() : BApplication("application/x-vnd.hdw-KVCL") {}

clientApplication::~clientApplication() {}

void clientApplication::ReadyToRun()
{
    int32 what = 0;
    double result = 0.0;
    BMessage* request = new BMessage();
    BMessage reply;

    // The type identifier's first four bytes are packed high byte first into the command code:
    // "FACT" gives 0x46414354, the code the demo server switches on.
    KIVEL_Messenger* messenger = OpenService("KIVELDemo", "DemoFactorial", &what);
    if (messenger == NULL) {
        printf("Can't access service\n");
        delete request;
        return;
    }
    // This tests the base messenger, which is aimed at the relay daemon, so it tells nothing about
    // the factorial server.
    if (!messenger->IsValid()) {
        printf("Can't access service\n");
        delete messenger;
        delete request;
        return;
    }

    double start = static_cast<double>(system_time());
    request->what = static_cast<uint32>(what);
    int count = 0;
    while (count < 100) {
        // Without this, each pass would add another FactorialArg to the same message. The command
        // code set before the loop has to survive it.
        request->MakeEmpty();
        request->AddInt32("FactorialArg", 100);
        status_t status = messenger->SendMessage(request, &reply, B_INFINITE_TIMEOUT, B_INFINITE_TIMEOUT);
        if (reply.FindDouble("Result", &result) != B_OK) {
            printf("Got bad result\n");
            // The status's 32 bits, as the platform's 32-bit long held them.
            printf("SendMessage returned %lx\n", static_cast<unsigned long>(static_cast<uint32>(status)));
            reply.PrintToStream();
            break;
        }
        // Reached only after a good answer, so a failed trip is not counted, though its time is.
        ++count;
    }
    delete request;
    double end = static_cast<double>(system_time());

    // 100! prints as 9.33262e+157.
    printf("\nGot result == %g, %d times.\n\n", result, count);
    // system_time counts microseconds: 2500000 prints as 2.5.
    printf("     Ended   at:  %19.13g\n", end / 1000000.0);
    printf("     Started at:  %19.13g\n", start / 1000000.0);
    printf("                  -------------------\n");
    printf("Seconds elapsed:  %19.13g\n", (end - start) / 1000000.0);

    delete messenger;
}

int main(int, char**)
{
    clientApplication* app = new clientApplication;
    // Queued before Run, the quit request waits until ReadyToRun has returned and then ends the
    // loop.
    app->PostMessage(B_QUIT_REQUESTED);
    app->Run();
    delete app;
    return 0;
}
