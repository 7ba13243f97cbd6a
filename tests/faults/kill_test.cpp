// SIGKILL under load: 64 client processes do relayed round trips while clients, the server or
// the daemon are killed at random points. Every client that waited got an answer (the server's
// own or an error reply; a missing one within the clients' bound is a hang), none got another
// request's answer, and the daemon, when it was not the one killed, serves on and gives back
// the memory and descriptors the load took.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

#include <Roster.h>

#include "ChildProcesses.h"
#include "FaultSupport.h"
#include "RelayFixture.h"
#include "RelayProtocol.h"

namespace {

using namespace kivel::test;
using namespace kivel::test::faults;
namespace relay = kivel::relay;

constexpr const char* kEcho = "application/x-vnd.kivel-fault-echo";
constexpr int kClients = 64;
constexpr int kLoadMillis = 3000;
// Far beyond any answer on a loaded small machine: a round trip that takes this long is hung.
constexpr int kReplyTimeoutMillis = 15000;
// What the load may leave behind in the daemon once it is over.
constexpr long kRssMarginKiB = 16 * 1024;
constexpr int kFdMargin = 8;

struct Tally {
    bool parsed = false;
    long answered = 0, errors = 0, lost = 0, hangs = 0, mismatched = 0;
};

Tally ParseTally(const std::string& line)
{
    Tally tally;
    tally.parsed = std::sscanf(line.c_str(), "answered=%ld errors=%ld lost=%ld hangs=%ld mismatched=%ld",
                               &tally.answered, &tally.errors, &tally.lost, &tally.hangs, &tally.mismatched)
                   == 5;
    return tally;
}

std::vector<std::unique_ptr<Child>> StartClients(int count, int millis)
{
    Child::Options options;
    options.out = Child::Stream::kPipe;
    std::vector<std::unique_ptr<Child>> clients;
    for (int i = 0; i < count; ++i)
        clients.push_back(std::make_unique<Child>(
            FaultAppProgram("fault-load-client"),
            std::vector<std::string>{kEcho, std::to_string(millis), std::to_string(kReplyTimeoutMillis)}, options));
    return clients;
}

enum class Victim { kClients, kServer, kDaemon };

std::string VictimName(const ::testing::TestParamInfo<Victim>& info)
{
    switch (info.param) {
    case Victim::kClients:
        return "Clients";
    case Victim::kServer:
        return "Server";
    case Victim::kDaemon:
        return "Daemon";
    }
    return "?";
}

class KillUnderLoad : public ::testing::TestWithParam<Victim> {};

TEST_P(KillUnderLoad, EveryWaitingClientIsAnsweredAndTheDaemonRecovers)
{
    const Victim victim = GetParam();
    RaiseOwnFdLimit();
    IsolatedSystem system;
    std::unique_ptr<Child> daemon = StartDaemon(system);
    pid_t server = system.StartApp(ServerProgram(), {kEcho}, kEcho);
    ASSERT_TRUE(RelayEchoes(kEcho));

    // A short load first, so that the baseline is that of a daemon that has served as many
    // clients at once, not of one fresh from its start.
    for (auto& client : StartClients(kClients, 300))
        ASSERT_TRUE(ParseTally(client->ReadLine(kReplyTimeoutMillis * 1000LL)).parsed);
    const pid_t daemonPid = daemon->Pid();
    long baselineRss = StatusKiB(daemonPid, "VmRSS");
    int baselineFds = CountFds(daemonPid);
    ASSERT_GT(baselineRss, 0);

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("kill points from seed " + std::to_string(seed));
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> when(150, kLoadMillis - 400);

    // The kills, in the order of their moments: which client (or -1 for the server or daemon).
    std::vector<std::pair<int, int>> kills;
    if (victim == Victim::kClients) {
        std::vector<int> chosen(kClients);
        for (int i = 0; i < kClients; ++i)
            chosen[i] = i;
        std::shuffle(chosen.begin(), chosen.end(), random);
        for (int i = 0; i < kClients / 4; ++i)
            kills.push_back({when(random), chosen[i]});
    } else {
        for (int i = 0; i < (victim == Victim::kServer ? 3 : 1); ++i)
            kills.push_back({when(random), -1});
    }
    std::sort(kills.begin(), kills.end());

    auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Child>> clients = StartClients(kClients, kLoadMillis);
    std::vector<bool> killed(kClients, false);
    for (auto [at, client] : kills) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(at)); // the random moment itself
        if (client >= 0) {
            ::kill(clients[client]->Pid(), SIGKILL);
            killed[client] = true;
        } else if (victim == Victim::kServer) {
            EXPECT_EQ(system.Stop(server, SIGKILL), 128 + SIGKILL);
            server = system.StartApp(ServerProgram(), {kEcho}, kEcho);
        } else {
            EXPECT_EQ(daemon->Stop(SIGKILL), 128 + SIGKILL);
        }
    }

    long answered = 0;
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        std::string line = clients[i]->ReadLine((kLoadMillis + kReplyTimeoutMillis + 5000) * 1000LL);
        int status = clients[i]->Wait();
        if (killed[i]) {
            EXPECT_EQ(status, 128 + SIGKILL);
            continue;
        }
        Tally tally = ParseTally(line);
        ASSERT_TRUE(tally.parsed) << "the client gave no account (hung?): \"" << line << "\", status " << status;
        EXPECT_EQ(status, 0);
        EXPECT_EQ(tally.hangs, 0) << line;
        EXPECT_EQ(tally.mismatched, 0) << line;
        if (victim != Victim::kDaemon) {
            EXPECT_EQ(tally.lost, 0) << line;
        }
        if (victim == Victim::kClients) {
            EXPECT_EQ(tally.errors, 0) << line;
        }
        answered += tally.answered;
    }
    EXPECT_GT(answered, 0);

    if (victim == Victim::kDaemon) {
        // Its registration died with it: a new daemon starts in its place and reaches the
        // same server.
        daemon = StartDaemon(system, {}, {}, "kiveld-2.log");
        EXPECT_TRUE(RelayEchoes(kEcho));
        return;
    }
    ASSERT_EQ(::kill(daemonPid, 0), 0) << "the daemon died: " << ReadFile(system.BootVolume() + "/kiveld.log");
    EXPECT_TRUE(RelayEchoes(kEcho));
    // The clients' connections close as the daemon notices them gone: waited for, not assumed.
    bool fdsBack = WaitUntil([&] { return CountFds(daemonPid) <= baselineFds + kFdMargin; }, 10000000);
    EXPECT_TRUE(fdsBack) << CountFds(daemonPid) << " descriptors open, " << baselineFds << " before the load";
    if (!kSanitized) {
        bool rssBack = WaitUntil([&] { return StatusKiB(daemonPid, "VmRSS") <= baselineRss + kRssMarginKiB; },
                                 15000000);
        EXPECT_TRUE(rssBack) << StatusKiB(daemonPid, "VmRSS") << " KiB resident, " << baselineRss
                             << " KiB before the load";
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, KillUnderLoad,
                         ::testing::Values(Victim::kClients, Victim::kServer, Victim::kDaemon), VictimName);

} // namespace
