// A messenger names one process, not a pid: once its process has ended, it reaches nothing,
// even when another process runs under that pid. And signatures are the same whatever their
// case, for the roster as for messengers.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <Message.h>
#include <Messenger.h>
#include <Roster.h>

#include "ChildProcesses.h"
#include "roster/Registration.h"
#include "RuntimeDir.h"
#include "roster/ProcessIdentity.h"

using kivel::test::IsolatedSystem;
using kivel::test::TempDir;

namespace {

constexpr const char* kServer = "application/x-vnd.test-server";

std::string TestServer()
{
    return kivel::test::TestBinDir() + "/test-server";
}

std::string Probe()
{
    return kivel::test::TestBinDir() + "/probe-app";
}

bool Unreachable(status_t status)
{
    return status == B_BAD_PORT_ID || status == B_BAD_TEAM_ID;
}

class ProcessIdentityTest : public ::testing::Test {
protected:
    IsolatedSystem fSystem;
};

TEST_F(ProcessIdentityTest, AMessengerDoesNotReachALaterProcessOfItsTeam)
{
    pid_t first = fSystem.StartApp(TestServer(), {kServer}, kServer);
    status_t status;
    BMessenger old(kServer, first, &status);
    ASSERT_EQ(status, B_OK);
    ASSERT_TRUE(old.IsValid());
    // Kept in a message, as a messenger travels to another process.
    BMessage carrier;
    ASSERT_EQ(carrier.AddMessenger("old", old), B_OK);
    std::string flat(static_cast<size_t>(carrier.FlattenedSize()), '\0');
    ASSERT_EQ(carrier.Flatten(flat.data(), static_cast<ssize_t>(flat.size())), B_OK);
    BMessage arrived;
    ASSERT_EQ(arrived.Unflatten(flat.data(), flat.size()), B_OK);
    BMessenger travelled;
    ASSERT_EQ(arrived.FindMessenger("old", &travelled), B_OK);
    EXPECT_EQ(travelled, old);
    app_info info;
    ASSERT_EQ(be_roster->GetRunningAppInfo(first, &info), B_OK);
    ASSERT_EQ(fSystem.Stop(first, SIGKILL), 128 + SIGKILL);

    // Another process instance under the same pid, as once the pids have gone round: this
    // test registers it, for that team and with the port the first one had. (Released before
    // the isolated system ends, which would otherwise take it for a live process to stop.)
    std::string dir;
    ASSERT_EQ(kivel::platform::RuntimeDirectory(&dir), B_OK);
    std::unique_ptr<kivel::platform::Registration> later;
    ASSERT_EQ(kivel::platform::Registration::Publish(dir, info, kivel::platform::ProcessInstance(), &later),
              B_OK);

    EXPECT_FALSE(old.IsValid());
    EXPECT_FALSE(travelled.IsValid());
    BMessage request('ECHO');
    EXPECT_TRUE(Unreachable(old.SendMessage(&request, static_cast<BHandler*>(nullptr), 1000000)));
    BMessage reply;
    EXPECT_TRUE(Unreachable(travelled.SendMessage(&request, &reply, 1000000, 1000000)));

    BMessenger current(kServer, first, &status);
    EXPECT_EQ(status, B_OK);
    EXPECT_TRUE(current.IsValid()) << "a messenger made now aims at the process that has the pid now";
    EXPECT_NE(current, old);
    later.reset();
}

// Runs `program` as the first process (pid 1) of a new PID namespace, inside a new user
// namespace that maps this user to itself; its output goes to `outputFile`. Its exit status,
// kNoNamespaces when this system lets us make no such namespaces, or -1 when it did not end.
constexpr int kNoNamespaces = 99;

int RunAsFirstProcessOfANewPidNamespace(IsolatedSystem& system, const std::string& program,
                                        const std::vector<std::string>& arguments,
                                        const std::string& outputFile)
{
    std::vector<char*> argv = kivel::test::ArgvFor(program, arguments);
    const std::string uidMap = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
    const std::string gidMap = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
    auto write = [](const char* path, const std::string& text) {
        int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        bool done = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0)
            ::close(fd);
        return done;
    };

    pid_t helper = ::fork();
    if (helper < 0)
        return -1;
    if (helper == 0) {
        ::setpgid(0, 0); // so that whatever it starts is stopped with it
        if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0 || !write("/proc/self/uid_map", uidMap)
            || !write("/proc/self/setgroups", "deny") || !write("/proc/self/gid_map", gidMap))
            ::_exit(kNoNamespaces);
        pid_t first = ::fork(); // pid 1 of the new namespace
        if (first == 0) {
            int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        int status = 0;
        if (first < 0 || ::waitpid(first, &status, 0) != first)
            ::_exit(126);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    int status = system.Wait(helper, 20000000);
    ::kill(-helper, SIGKILL); // anything left of it, should it have been stopped
    return status;
}

TEST_F(ProcessIdentityTest, AMessengerDoesNotReachTheNextProcessWithItsPid)
{
    TempDir scratch("kivel-pid-reuse");
    const std::string kept = scratch.Path() + "/messenger";
    const std::string output = scratch.Path() + "/output";
    // The first process of each new PID namespace is pid 1: two in a row give the second
    // process the pid of the first, whose messenger it finds in `kept`.
    int first = RunAsFirstProcessOfANewPidNamespace(fSystem, Probe(), {"ns-first", kServer, kept}, output);
    if (first == kNoNamespaces)
        GTEST_SKIP() << "this system lets us make no user and PID namespaces (unshare refused)";
    ASSERT_EQ(first, 0) << kivel::test::ReadFile(output);
    int second = RunAsFirstProcessOfANewPidNamespace(fSystem, Probe(), {"ns-second", kServer, kept}, output);
    EXPECT_EQ(second, 0) << kivel::test::ReadFile(output);
}

TEST_F(ProcessIdentityTest, SignaturesCompareWithoutRegardToCase)
{
    const char* registered = "application/x-vnd.Test-Case";
    pid_t server = fSystem.StartApp(TestServer(), {registered}, registered);
    for (const char* spelling : {"application/x-vnd.test-case", "APPLICATION/X-VND.TEST-CASE",
                                 "Application/X-Vnd.Test-Case"}) {
        SCOPED_TRACE(spelling);
        app_info info;
        ASSERT_EQ(be_roster->GetAppInfo(spelling, &info), B_OK);
        EXPECT_EQ(info.team, server);
        EXPECT_STREQ(info.signature, registered);
        EXPECT_TRUE(be_roster->IsRunning(spelling));
        EXPECT_EQ(be_roster->TeamFor(spelling), server);
        status_t status;
        BMessenger any(spelling, -1, &status);
        EXPECT_EQ(status, B_OK);
        BMessenger that(spelling, server, &status);
        EXPECT_EQ(status, B_OK);
        EXPECT_EQ(any, that);
        BMessage request('ECHO');
        BMessage reply;
        EXPECT_EQ(any.SendMessage(&request, &reply), B_OK);
        EXPECT_EQ(reply.what, static_cast<uint32>('ECHR'));
    }
    EXPECT_FALSE(be_roster->IsRunning("application/x-vnd.test-cases"));
}

} // namespace
