// The application object as a process sees it: its registration never written through a link
// someone planted, a second single-launch instance that leaves without a word, signals that
// ask it to quit (and, asked twice, end it), broken pipes that do not.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

bool IsSymlink(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool Exists(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// A child held at a gate until the test opens it, so that the test knows its pid, and with it
// the names its registration will have, before it registers. Killed if it still runs at the end.
class GatedChild {
public:
    GatedChild(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& outputFile)
    {
        std::vector<char*> argv = kivel::test::ArgvFor(program, arguments);
        int gate[2];
        if (::pipe2(gate, O_CLOEXEC) != 0)
            return;
        fPid = ::fork();
        if (fPid == 0) {
            ::setpgid(0, 0);
            ::close(gate[1]);
            int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            char byte;
            while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(gate[0]);
        fGate = gate[1];
    }

    ~GatedChild()
    {
        if (fGate >= 0)
            ::close(fGate);
        if (fPid > 0) {
            ::kill(fPid, SIGKILL);
            ::waitpid(fPid, nullptr, 0);
        }
    }

    pid_t Pid() const { return fPid; }

    void Open()
    {
        ::close(fGate);
        fGate = -1;
    }

    // Its exit status once it ends (128 + the signal when one ended it), or -1 when it
    // still ran after `timeout` (then it is killed).
    int Wait(IsolatedSystem& system, bigtime_t timeout)
    {
        int status = system.Wait(fPid, timeout);
        fPid = -1;
        return status;
    }

private:
    pid_t fPid = -1;
    int fGate = -1;
};

class ApplicationObjectTest : public ::testing::Test {
protected:
    IsolatedSystem fSystem;
    TempDir fOutside{"kivel-outside"};
};

std::set<std::string> SignatureLocks(const std::string& dir)
{
    std::set<std::string> locks;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("sig-", 0) == 0 && name.ends_with(".lock"))
            locks.insert(entry.path().string());
    }
    return locks;
}

// The lock a single-launch signature takes, found by letting one instance take it.
std::string SignatureLockOf(IsolatedSystem& system, const char* signature)
{
    std::set<std::string> before = SignatureLocks(system.RuntimeDir());
    pid_t first = system.StartApp(Probe(), {"serve", signature, "--single"}, signature);
    EXPECT_EQ(system.Stop(first, SIGTERM), 0);
    for (const std::string& lock : SignatureLocks(system.RuntimeDir())) {
        if (before.count(lock) == 0)
            return lock;
    }
    return std::string();
}

TEST_F(ApplicationObjectTest, NoRegistrationIsWrittenThroughAPlantedLink)
{
    struct Case {
        const char* what;
        bool single;
        std::vector<std::string> planted; // "temporary", "registration", "lock"
        bool outsideExists;
        bool registers; // else it is refused, with B_PERMISSION_DENIED
    };
    const Case cases[] = {
        {"the registration's names link to a file outside", false, {"temporary", "registration"}, true, true},
        {"the lock links to a file outside", true, {"lock"}, true, false},
        {"the lock links to a file outside that does not exist yet", true, {"lock"}, false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string signature = std::string(kProbe) + "-" + std::to_string(++n);
        std::string lock = c.single ? SignatureLockOf(fSystem, signature.c_str()) : std::string();
        if (c.single) {
            ASSERT_FALSE(lock.empty());
        }
        std::string outside = fOutside.Path() + "/precious-" + std::to_string(n);
        if (c.outsideExists)
            std::ofstream(outside) << "precious";

        std::string output = fOutside.Path() + "/output-" + std::to_string(n);
        std::vector<std::string> arguments = {"serve", signature};
        if (c.single)
            arguments.push_back("--single");
        GatedChild child(Probe(), arguments, output);
        ASSERT_GT(child.Pid(), 0);
        std::string registration = fSystem.RuntimeDir() + "/" + std::to_string(child.Pid()) + ".app";
        for (const std::string& name : c.planted) {
            std::string at = name == "lock" ? lock : name == "temporary" ? registration + ".new" : registration;
            std::filesystem::remove(at);
            ASSERT_EQ(::symlink(outside.c_str(), at.c_str()), 0) << at;
        }
        child.Open();

        if (c.registers) {
            ASSERT_EQ(be_roster->WaitForApp(signature.c_str(), 10000000), B_OK);
            app_info info;
            ASSERT_EQ(be_roster->GetRunningAppInfo(child.Pid(), &info), B_OK);
            EXPECT_FALSE(IsSymlink(registration)) << "the registration is a file of its own";
            EXPECT_EQ(::kill(child.Pid(), SIGTERM), 0);
            EXPECT_EQ(child.Wait(fSystem, 10000000), 0);
        } else {
            EXPECT_EQ(child.Wait(fSystem, 10000000), 10) << "it should refuse to start";
            EXPECT_EQ(kivel::test::ReadFile(output), std::to_string(B_PERMISSION_DENIED) + "\n");
        }
        if (c.outsideExists)
            EXPECT_EQ(kivel::test::ReadFile(outside), "precious");
        else
            EXPECT_FALSE(Exists(outside)) << "a file was made through the link";
    }
}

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

TEST_F(ApplicationObjectTest, AnApplicationInTheRosterTakesSigtermAsAQuitRequest)
{
    // Whoever finds it registered may stop it at once: the signal must find its handler in
    // place, however soon it comes.
    const char* signature = "application/x-vnd.kivel-test-early-sigterm";
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        pid_t app = fSystem.Start(Probe(), {"serve", signature});
        ASSERT_EQ(be_roster->WaitForApp(signature, 10000000), B_OK);
        ASSERT_EQ(::kill(app, SIGTERM), 0);
        ASSERT_EQ(fSystem.Wait(app, 10000000), 0) << "ended by the signal, not by quitting";
    }
}

TEST_F(ApplicationObjectTest, ASingleLaunchSignatureIsClaimedWhateverItsCase)
{
    fSystem.StartApp(Probe(), {"serve", "application/x-vnd.Test-Single", "--single"},
                     "application/x-vnd.Test-Single");
    std::string output = fOutside.Path() + "/second";
    pid_t second = fSystem.Start(Probe(), {"serve", "APPLICATION/X-VND.test-single", "--single"}, output);
    EXPECT_EQ(fSystem.Wait(second, 10000000), 10);
    EXPECT_EQ(kivel::test::ReadFile(output), std::to_string(B_ALREADY_RUNNING) + "\n");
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
