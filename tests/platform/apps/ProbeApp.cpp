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
//   probe-app ns-first SIGNATURE FILE        keeps be_app_messenger, flattened, in FILE and
//                                            ends as a crash would, leaving its entry behind
//   probe-app ns-second SIGNATURE FILE       under the pid the first had: the messenger from
//                                            FILE must reach nothing, here or from a second
//                                            process (ns-remote); prints each check that
//                                            did not hold, and exits 1 then
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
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

bool Unreachable(status_t status)
{
    return status == B_BAD_PORT_ID || status == B_BAD_TEAM_ID;
}

// Prints what did not hold; the process's exit status is 1 once anything did not.
class Checks {
public:
    explicit Checks(const char* who) : fWho(who) {}
    void Expect(bool holds, const char* what)
    {
        if (!holds) {
            std::printf("%s: not so: %s\n", fWho, what);
            fFailed = true;
        }
    }
    int ExitStatus() const
    {
        std::fflush(stdout);
        return fFailed ? 1 : 0;
    }

private:
    const char* fWho;
    bool fFailed = false;
};

bool ReadMessenger(const char* file, BMessenger* messenger)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    std::string flat = content.str();
    BMessage carrier;
    return carrier.Unflatten(flat.data(), flat.size()) == B_OK
           && carrier.FindMessenger("target", messenger) == B_OK;
}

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

int FirstOfItsPid(const char* signature, const char* file)
{
    BApplication* app = new BApplication(signature);
    if (app->InitCheck() != B_OK)
        return 2;
    BMessage carrier;
    carrier.AddMessenger("target", be_app_messenger);
    std::string flat(static_cast<size_t>(carrier.FlattenedSize()), '\0');
    carrier.Flatten(flat.data(), static_cast<ssize_t>(flat.size()));
    std::ofstream(file, std::ios::binary) << flat;
    ::_exit(0); // no clean-up: its registration and socket stay, as after a crash
}

// From a process without an application object, beside the one that has the pid now.
int FromElsewhere(const char* signature, const char* file)
{
    Checks checks("ns-remote");
    BMessenger old;
    checks.Expect(ReadMessenger(file, &old), "the old messenger was kept");
    checks.Expect(!old.IsValid(), "the old messenger is invalid");
    BMessage ping('PING');
    checks.Expect(Unreachable(old.SendMessage(&ping, static_cast<BHandler*>(nullptr), 1000000)),
                  "a send through the old messenger fails with B_BAD_PORT_ID or B_BAD_TEAM_ID");
    BMessenger current(signature);
    checks.Expect(current.IsValid(), "a new messenger to the signature is valid");
    checks.Expect(current.SendMessage(&ping, static_cast<BHandler*>(nullptr), 1000000) == B_OK,
                  "a send through a new messenger goes out");
    return checks.ExitStatus();
}

int NextOfItsPid(const char* signature, const char* file)
{
    Checks checks("ns-second");
    BApplication* app = new BApplication(signature);
    if (app->InitCheck() != B_OK)
        return 2;
    BMessenger old;
    checks.Expect(ReadMessenger(file, &old), "the old messenger was kept");
    // Without this the test would prove nothing.
    checks.Expect(old.Team() == current_team(), "the old messenger names this process's pid");
    checks.Expect(!old.IsTargetLocal(), "the old messenger is not aimed at this process");
    checks.Expect(!old.IsValid(), "the old messenger is invalid");
    checks.Expect(old.Target(nullptr) == nullptr, "the old messenger has no target here");
    checks.Expect(Unreachable(old.SendMessage('PING')),
                  "a send through the old messenger fails with B_BAD_PORT_ID or B_BAD_TEAM_ID");
    checks.Expect(BMessenger(signature).IsValid() && be_app_messenger.IsValid(),
                  "messengers to this process are valid");

    pid_t child = ::fork();
    if (child == 0) {
        char self[4096];
        ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (length > 0) {
            self[length] = '\0';
            ::execl(self, self, "ns-remote", signature, file, static_cast<char*>(nullptr));
        }
        ::_exit(127);
    }
    int status = 0;
    checks.Expect(child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)
                      && WEXITSTATUS(status) == 0,
                  "every check of the second process held");
    delete app;
    return checks.ExitStatus();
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
    if (mode == "ns-first" && argc == 4)
        return FirstOfItsPid(argv[2], argv[3]);
    if (mode == "ns-second" && argc == 4)
        return NextOfItsPid(argv[2], argv[3]);
    if (mode == "ns-remote" && argc == 4)
        return FromElsewhere(argv[2], argv[3]);
    std::fprintf(stderr, "usage: probe-app serve|wait|pipe|ns-first|ns-second ...\n");
    return 2;
}
