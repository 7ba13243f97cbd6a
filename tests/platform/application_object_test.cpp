// The application object as a process sees it: a second single-launch instance that leaves
// without a word, signals that ask it to quit (and, asked twice, end it), broken pipes that
// do not.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <Roster.h>

#include "ChildProcesses.h"

using kivel::test::IsolatedSystem;
using kivel::test::TempDir;

namespace {

constexpr const char* kServer = "application/x-vnd.test-server";
constexpr const char* kProbe = "application/x-vnd.test-probe";

std::string Probe()
{
    return kivel::test::TestBinDir() + "/probe-app";
}

class ApplicationObjectTest : public ::testing::Test {
protected:
    IsolatedSystem fSystem;
    TempDir fOutside{"kivel-outside"};
};

TEST_F(ApplicationObjectTest, ASecondInstanceOfASingleLaunchServerLeavesQuietly)
{
    const char* kvsv = "application/x-vnd.hdw-KVSV";
    pid_t first = fSystem.StartApp(kivel::test::BinDir() + "/KVSV", {}, kvsv);
    std::string output = fOutside.Path() + "/second";
    pid_t second = fSystem.Start(kivel::test::BinDir() + "/KVSV", {}, output);
    EXPECT_EQ(fSystem.Wait(second, 10000000), 0);
    EXPECT_EQ(kivel::test::ReadFile(output), "") << "nothing on standard output or error";
    app_info info;
    ASSERT_EQ(be_roster->GetAppInfo(kvsv, &info), B_OK);
    EXPECT_EQ(info.team, first);
}

// Whether `signal` waits to be taken by the process `pid` or any of its threads. The kernel
// tells of pending signals only through /proc.
bool Pending(pid_t pid, int signal)
{
    auto pendingIn = [signal](const std::string& status, const char* key) {
        std::istringstream lines(status);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(key, 0) == 0)
                return (std::stoull(line.substr(std::strlen(key)), nullptr, 16) >> (signal - 1) & 1) != 0;
        }
        return false;
    };
    std::string proc = "/proc/" + std::to_string(pid);
    if (pendingIn(kivel::test::ReadFile(proc + "/status"), "ShdPnd:"))
        return true;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task", error)) {
        if (pendingIn(kivel::test::ReadFile(task.path().string() + "/status"), "SigPnd:"))
            return true;
    }
    return false;
}

bool StillRuns(pid_t pid)
{
    int status;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

TEST_F(ApplicationObjectTest, ASecondInterruptEndsAClientThatWaitsForAnAnswer)
{
    fSystem.StartApp(kivel::test::TestBinDir() + "/test-server", {kServer}, kServer);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0); // the write end goes to the client
    pid_t client = fSystem.Start(Probe(), {"wait", kProbe, kServer, std::to_string(ready[1])});
    ::close(ready[1]);
    pollfd item{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&item, 1, 10000), 1);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // The server answers 'LATE' only when another message comes, which none does: the client
    // waits in its synchronous send from here on.

    ASSERT_EQ(::kill(client, SIGINT), 0);
    bigtime_t deadline = system_time() + 10000000;
    while (Pending(client, SIGINT) && system_time() < deadline)
        ::usleep(1000); // nothing to wait on: see Pending
    ASSERT_FALSE(Pending(client, SIGINT));
    EXPECT_TRUE(StillRuns(client)) << "the first interrupt only asks it to quit";
    app_info info;
    EXPECT_EQ(be_roster->GetRunningAppInfo(client, &info), B_OK);

    ASSERT_EQ(::kill(client, SIGINT), 0);
    EXPECT_EQ(fSystem.Wait(client, 10000000), 128 + SIGINT) << "the second ends it";
}

TEST_F(ApplicationObjectTest, AWriteToAClosedPipeFailsWithoutEndingTheProcess)
{
    pid_t probe = fSystem.Start(Probe(), {"pipe", kProbe});
    EXPECT_EQ(fSystem.Wait(probe), 0) << "128 + 13 is death by SIGPIPE";
}

} // namespace
