// kiveld's life: one instance at a time, servers started on demand with --launch, and a stop
// that answers every request still open.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <Message.h>
#include <Roster.h>

#include "RelayFixture.h"
#include "RelayProtocol.h"

namespace {

using namespace kivel::test;
namespace relay = kivel::relay;

constexpr const char* kLaunched = "application/x-vnd.kivel-test-launched";

class StoppingTest : public ::testing::TestWithParam<const char*> {};

TEST_P(StoppingTest, AnswersEveryOpenRequest)
{
    constexpr const char* kHolding = "application/x-vnd.kivel-test-holding";
    constexpr const char* kEcho = "application/x-vnd.kivel-test-echo";
    RelaySystem relay({"--loops", GetParam()});
    relay.StartServer(kHolding);
    relay.StartServer(kEcho);
    Collector replies;
    // Both on one connection, in order: once the echo is back, the daemon holds the first.
    ASSERT_EQ(relay.Relay(kHolding)->SendMessage('LATE', &replies), B_OK);
    ASSERT_EQ(relay.Relay(kEcho)->SendMessage('ECHO', &replies), B_OK);
    ASSERT_TRUE(replies.WaitFor(1));
    EXPECT_EQ(replies.At(0).what, 'ECHR');

    EXPECT_EQ(relay.System().Stop(relay.Daemon(), SIGTERM), 0);
    ASSERT_TRUE(replies.WaitFor(2));
    BMessage stopped = replies.At(1);
    EXPECT_EQ(stopped.what, relay::kErrorReply);
    EXPECT_EQ(stopped.FindInt32(relay::kStatusField), relay::kStoppingStatus);
    EXPECT_NE(relay.Log().find("stopping: answered 1 open requests"), std::string::npos) << relay.Log();
}

INSTANTIATE_TEST_SUITE_P(Loops, StoppingTest, ::testing::Values("0", "3"));

TEST(LifecycleTest, ASecondDaemonLeavesTheFirstOneServing)
{
    RelaySystem relay;
    pid_t second = relay.System().Start(DaemonProgram(), {});
    EXPECT_EQ(relay.System().Wait(second), 0);
    EXPECT_EQ(be_roster->TeamFor(relay::kDaemonSignature), relay.Daemon());
    EXPECT_NE(relay.Log().find("started (node "), std::string::npos) << relay.Log();
}

// The daemon's child is no child of the test's: it is stopped through the roster, while the
// private system that it registered in is still there.
struct StopsTheLaunchedServer {
    ~StopsTheLaunchedServer()
    {
        if (team_id server = be_roster->TeamFor(kLaunched); server > 0)
            ::kill(server, SIGTERM);
    }
};

class LaunchTest : public ::testing::TestWithParam<const char*> {};

TEST_P(LaunchTest, StartsTheProgramThatCarriesTheSignature)
{
    TempDir folder("kivel-launch");
    std::filesystem::create_symlink(TestBinDir() + "/relay-launched-server", folder.Path() + "/server");
    RelaySystem relay({"--launch", folder.Path(), "--loops", GetParam()});
    StopsTheLaunchedServer cleanup;
    BMessage request('ECHO');
    request.AddInt32("n", 7);
    BMessage reply = relay.Call(kLaunched, request);
    EXPECT_EQ(reply.what, 'ECHR');
    EXPECT_EQ(reply.FindInt32("n"), 7);
    // Started once: the second request finds it running.
    team_id server = be_roster->TeamFor(kLaunched);
    EXPECT_GT(server, 0);
    EXPECT_EQ(relay.Call(kLaunched, request).what, 'ECHR');
    EXPECT_EQ(be_roster->TeamFor(kLaunched), server);
}

INSTANTIATE_TEST_SUITE_P(Loops, LaunchTest, ::testing::Values("0", "3"));

TEST(LifecycleTest, LaunchFailuresGetTheErrorReply)
{
    struct Case {
        const char* name;
        const char* mode;    // how the launched program behaves
        bool hasProgram;
        status_t status;
        const char* reasonPart;
    };
    const Case cases[] = {
        {"no program carries the signature", "", false, relay::kNoServerStatus, "launch folders"},
        {"the program ends before registering", "exit", true, relay::kLaunchFailedStatus, "status 3"},
        {"the program is killed before registering", "kill", true, relay::kLaunchFailedStatus,
         "signal SIGTERM (Terminated)"},
        {"the program never registers", "hang", true, relay::kLaunchTimedOutStatus, "did not register"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder("kivel-launch");
        if (c.hasProgram)
            std::filesystem::create_symlink(TestBinDir() + "/relay-launched-server", folder.Path() + "/server");
        ::setenv("KIVEL_TEST_LAUNCHED_MODE", c.mode, 1); // the daemon passes it on to what it starts
        RelaySystem relay({"--launch", folder.Path(), "--launch-timeout", "0.5"});
        ::unsetenv("KIVEL_TEST_LAUNCHED_MODE");
        BMessage reply = relay.Call(kLaunched, BMessage('ECHO'));
        EXPECT_EQ(reply.what, relay::kErrorReply);
        status_t status = reply.FindInt32(relay::kStatusField);
        EXPECT_EQ(status, c.status) << status_text(status);
        const char* reason = "";
        reply.FindString(relay::kReasonField, &reason);
        EXPECT_NE(std::string(reason).find(c.reasonPart), std::string::npos) << reason;
    }
}

} // namespace
