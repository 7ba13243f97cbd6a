// Applications that start on demand through a socket: asked for one that does not run, the
// roster connects to its activation socket, which starts it, and waits for it to register;
// the application serves the connections on the socket it was handed as its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <Messenger.h>
#include <Roster.h>

#include "ChildProcesses.h"
#include "SocketActivation.h"
#include "Sys.h"

namespace {

using namespace kivel::test;
namespace sys = kivel::platform::sys;

constexpr const char* kActivated = "application/x-vnd.kivel-test-Activated";

std::string ActivatedProgram()
{
    return TestBinDir() + "/test-activated-app";
}

// How a client asks for the application: each way starts it.
struct Lookup {
    const char* what;
    std::function<team_id()> find; // the team found, or a status
};

const Lookup kLookups[] = {
    {"GetAppInfo",
     [] {
         app_info info;
         status_t status = be_roster->GetAppInfo(kActivated, &info);
         return status == B_OK ? info.team : status;
     }},
    {"a messenger by signature",
     [] {
         status_t status;
         BMessenger messenger(kActivated, -1, &status);
         return status == B_OK ? messenger.Team() : status;
     }},
};

TEST(Activation, AnApplicationThatStartsThroughASocketIsStartedWhenAskedFor)
{
    if (SocketActivateProgram().empty())
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    for (const Lookup& lookup : kLookups) {
        SCOPED_TRACE(lookup.what);
        IsolatedSystem system;
        std::string socket = ActivationSocketIn(system.RuntimeDir(), kActivated);
        // The name a unit file spells: the signature in lower case, '/' as '_'.
        EXPECT_EQ(socket, system.RuntimeDir() + "/activate/application_x-vnd.kivel-test-activated.sock");
        SocketActivator activator(system, socket, ActivatedProgram(), {kActivated});

        // Only a lookup starts it; whether it runs is a question that leaves it be.
        EXPECT_FALSE(be_roster->IsRunning(kActivated));
        EXPECT_EQ(be_roster->TeamFor(kActivated), B_ERROR);
        // systemd-socket-activate runs the program in its own process.
        EXPECT_EQ(lookup.find(), activator.Pid()) << activator.ReadUntil("", 0);

        // The socket it was started for is one more of its own: a kit connection there is
        // served like one to the application's socket.
        app_info info;
        ASSERT_EQ(be_roster->GetAppInfo(kActivated, &info), B_OK);
        BMessage request('ECHO');
        request.AddInt32("n", 7);
        BMessage reply;
        ASSERT_EQ(CallOverSocket(socket, info.port, request, &reply), B_OK);
        EXPECT_EQ(reply.what, 'ECHR');
        EXPECT_EQ(reply.FindInt32("n"), 7);
        EXPECT_EQ(reply.FindInt32("adopted"), B_OK);
        // What is no listening socket is refused.
        EXPECT_EQ(reply.FindInt32("refused"), B_BAD_VALUE);
        // And it is reached as any application is.
        BMessage viaKit;
        ASSERT_EQ(BMessenger(kActivated).SendMessage(&request, &viaKit), B_OK);
        EXPECT_EQ(viaKit.what, 'ECHR');
    }
}

// A listening socket of this test's own that takes one connection and then goes, starting
// nothing.
class VanishingListener {
public:
    explicit VanishingListener(const std::string& path)
    {
        EXPECT_EQ(sys::ListenUnix(path, &fSocket), B_OK);
        fThread = std::thread([this] {
            pollfd item{fSocket.Get(), POLLIN, 0};
            int ready = 0;
            if (sys::Poll(&item, 1, sys::DeadlineAfter(10000000), &ready) == B_OK) {
                sys::UniqueFd accepted;
                (void)sys::Accept(fSocket.Get(), 0, &accepted);
            }
            fSocket.Reset();
        });
    }
    ~VanishingListener() { fThread.join(); }

private:
    sys::UniqueFd fSocket;
    std::thread fThread;
};

TEST(Activation, WithoutAListenerThatStartsItTheLookupFails)
{
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> make; // what stands at the activation path
    };
    const Case cases[] = {
        {"nothing there", [](const std::string&) {}},
        {"a plain file", [](const std::string& path) { EXPECT_TRUE(sys::UniqueFd(::creat(path.c_str(), 0600)).Valid()); }},
        {"the socket of a listener that is gone",
         [](const std::string& path) {
             sys::UniqueFd listening;
             EXPECT_EQ(sys::ListenUnix(path, &listening), B_OK);
         }},
    };
    for (const Case& c : cases) {
        for (const Lookup& lookup : kLookups) {
            SCOPED_TRACE(std::string(c.what) + ", " + lookup.what);
            IsolatedSystem system;
            c.make(ActivationSocketIn(system.RuntimeDir(), kActivated));
            EXPECT_EQ(lookup.find(), B_ERROR);
        }
    }
    // A listener that takes the connection and goes without starting anything ends the wait
    // as it goes.
    for (const Lookup& lookup : kLookups) {
        SCOPED_TRACE(std::string("a listener that goes, ") + lookup.what);
        IsolatedSystem system;
        VanishingListener listener(ActivationSocketIn(system.RuntimeDir(), kActivated));
        EXPECT_EQ(lookup.find(), B_ERROR);
    }
}

} // namespace
