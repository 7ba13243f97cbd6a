// An application for the tests of the application object and of process identity: each mode
// does one thing a test needs done by a process of its own, and says how it went by its exit
// status (and, for a failed start, the status on standard output).
//
//   probe-app serve SIGNATURE [--single]     registers and runs until asked to quit; when the
//                                            object cannot start, prints its status, exits 10
//   probe-app wait SIGNATURE SERVER FD       in ReadyToRun writes a byte to FD, then waits for
//                                            the answer to 'LATE' sent to SERVER
//   probe-app pipe SIGNATURE                 writes into a pipe nobody reads: 0 when the write
//                                            fails with EPIPE (and the process lives on)
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include <Application.h>
#include <ApplicationServing.h>
#include <Message.h>
#include <Messenger.h>

namespace {

class WaitingApp : public BApplication {
public:
    WaitingApp(const char* signature, const char* server, int readyFd)
        : BApplication(signature), fServer(server), fReadyFd(readyFd)
    {
    }

    void ReadyToRun() override
    {
        BMessenger server(fServer);
        (void)!::write(fReadyFd, "w", 1);
        ::close(fReadyFd);
        BMessage request('LATE');
        BMessage reply;
        server.SendMessage(&request, &reply);
        Quit();
    }

private:
    const char* fServer;
    int fReadyFd;
};

int Serve(const char* signature, bool single)
{
    if (single)
        kivel::serving::SetDefaultLaunchFlags(B_SINGLE_LAUNCH);
    status_t status;
    BApplication* app = new BApplication(signature, &status);
    if (status != B_OK) {
        std::printf("%" PRId32 "\n", status);
        delete app;
        return 10;
    }
    app->Run();
    delete app;
    return 0;
}

int WriteIntoClosedPipe(const char* signature)
{
    BApplication* app = new BApplication(signature);
    int ends[2];
    if (app->InitCheck() != B_OK || ::pipe(ends) != 0)
        return 2;
    ::close(ends[0]);
    ssize_t written = ::write(ends[1], "x", 1);
    int error = errno;
    delete app;
    return written < 0 && error == EPIPE ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc >= 3)
        return Serve(argv[2], argc > 3 && std::strcmp(argv[3], "--single") == 0);
    if (mode == "wait" && argc == 5) {
        WaitingApp* app = new WaitingApp(argv[2], argv[3], std::atoi(argv[4]));
        app->Run();
        delete app;
        return 0;
    }
    if (mode == "pipe" && argc == 3)
        return WriteIntoClosedPipe(argv[2]);
    std::fprintf(stderr, "usage: probe-app serve|wait|pipe ...\n");
    return 2;
}
