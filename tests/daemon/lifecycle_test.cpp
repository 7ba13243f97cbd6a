// kiveld's life: one instance at a time, servers started on demand with --launch, and a stop
// that answers every request still open.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include <Message.h>
#include <OS.h>
#include <Roster.h>

#include "RelayFixture.h"
#include "RelayProtocol.h"

namespace {

// What an error reply says of whether its request may have run (false when it says nothing,
// which HasBool tells apart).
bool SaysMayHaveRun(const BMessage& reply)
{
    bool mayHaveRun = false;
    reply.FindBool(kivel::relay::kMayHaveRunField, &mayHaveRun);
    return mayHaveRun;
}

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
    // The server had it: it may have done what it asked.
    EXPECT_TRUE(SaysMayHaveRun(stopped));
    EXPECT_TRUE(stopped.HasBool(relay::kMayHaveRunField));
    EXPECT_NE(relay.Log().find("stopping: answered 1 open requests"), std::string::npos) << relay.Log();
}

// Requests waiting for a server that is being started are open requests too: a stop answers
// each of them, several per loop and per server, at once, and does not wait for the launch.
TEST_P(StoppingTest, AnswersEveryRequestWaitingForALaunchAtOnce)
{
    constexpr const char* kEcho = "application/x-vnd.kivel-test-echo";
    constexpr size_t kClients = 3;
    constexpr size_t kWaitingPerClient = 2;
    TempDir folder("kivel-launch");
    std::filesystem::create_symlink(TestBinDir() + "/relay-launched-server", folder.Path() + "/server");
    ::setenv("KIVEL_TEST_LAUNCHED_MODE", "hang", 1); // registers never, and ends with its launch
    RelaySystem relay({"--launch", folder.Path(), "--launch-timeout", "60", "--loops", GetParam()});
    ::unsetenv("KIVEL_TEST_LAUNCHED_MODE");
    relay.StartServer(kEcho);
    // Each client on a connection of its own: its requests are read in order by one loop, so
    // once its echo is back, that loop holds the requests sent before it.
    std::vector<std::unique_ptr<Collector>> clients;
    for (size_t i = 0; i < kClients; ++i) {
        Collector& replies = *clients.emplace_back(std::make_unique<Collector>());
        for (size_t j = 0; j < kWaitingPerClient; ++j)
            ASSERT_EQ(relay.Relay(kLaunched)->SendMessage('ECHO', &replies), B_OK);
        ASSERT_EQ(relay.Relay(kEcho)->SendMessage('ECHO', &replies), B_OK);
    }
    for (auto& replies : clients) {
        ASSERT_TRUE(replies->WaitFor(1));
        ASSERT_EQ(replies->At(0).what, 'ECHR');
    }

    ASSERT_EQ(::kill(relay.Daemon(), SIGTERM), 0);
    // Well within the minute the launch could still wait for its program.
    EXPECT_EQ(relay.System().Wait(relay.Daemon(), 5000000), 0) << relay.Log();
    for (auto& replies : clients) {
        ASSERT_TRUE(replies->WaitFor(1 + kWaitingPerClient));
        for (size_t j = 1; j <= kWaitingPerClient; ++j) {
            BMessage stopped = replies->At(j);
            EXPECT_EQ(stopped.what, relay::kErrorReply);
            EXPECT_EQ(stopped.FindInt32(relay::kStatusField), relay::kStoppingStatus);
            // No server ever had them.
            EXPECT_TRUE(stopped.HasBool(relay::kMayHaveRunField));
            EXPECT_FALSE(SaysMayHaveRun(stopped));
        }
    }
    EXPECT_NE(relay.Log().find("stopping: answered " + std::to_string(kClients * kWaitingPerClient)
                               + " open requests"),
              std::string::npos)
        << relay.Log();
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

// Whoever looks at a busy daemon with top -H, gdb or perf sees which thread does what.
TEST(LifecycleTest, TheDaemonsThreadsSayWhatTheyDo)
{
    RelaySystem relay({"--loops", "2"});
    const std::set<std::string> expected = {"kiveld", "forwarding 0", "forwarding 1", "log writer"};
    auto names = [&] {
        std::set<std::string> found;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(relay.Daemon()) + "/task")) {
            std::string comm = ReadFile(task.path().string() + "/comm");
            if (std::string name = comm.substr(0, comm.find('\n')); expected.count(name) > 0)
                found.insert(name);
        }
        return found;
    };
    // The loops start once the daemon runs, a little after it registers.
    bigtime_t deadline = system_time() + 10000000;
    while (names() != expected && system_time() < deadline)
        snooze(10000);
    EXPECT_EQ(names(), expected);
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
        // Nothing was ever sent to the program.
        EXPECT_TRUE(reply.HasBool(relay::kMayHaveRunField));
        EXPECT_FALSE(SaysMayHaveRun(reply));
    }
}

} // namespace
