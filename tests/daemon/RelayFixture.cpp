#include "RelayFixture.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Messenger.h>
#include <Roster.h>

#include "RelayProtocol.h"

extern char** environ;

namespace kivel::test {

std::string DaemonProgram()
{
    return BinDir() + "/kiveld";
}

std::string ServerProgram()
{
    return TestBinDir() + "/test-server";
}

std::string ToolProgram()
{
    return BinDir() + "/kivel";
}

std::string TestAppProgram(const char* name)
{
    return TestBinDir() + "/" + name;
}

RelaySystem::RelaySystem(const std::vector<std::string>& daemonArguments, const std::string& output)
{
    fDaemon = fSystem.Start(DaemonProgram(), daemonArguments, output.empty() ? LogPath() : output);
    if (be_roster->WaitForApp(relay::kDaemonSignature, 10000000) != B_OK)
        throw std::runtime_error("kiveld did not register: " + Log());
}

pid_t RelaySystem::StartServer(const char* signature, const std::string& program)
{
    return fSystem.StartApp(program, {signature}, signature);
}

std::unique_ptr<KIVEL_Messenger> RelaySystem::Relay(const char* signature, const char* node)
{
    status_t status;
    BMessenger daemon(relay::kDaemonSignature, -1, &status);
    EXPECT_EQ(status, B_OK);
    return std::make_unique<KIVEL_Messenger>(daemon, node, signature);
}

BMessage RelaySystem::Call(const char* signature, const BMessage& request, const char* node)
{
    BMessage sent(request);
    BMessage reply;
    // Bounded, so that a daemon that failed to answer fails the test instead of hanging it.
    EXPECT_EQ(Relay(signature, node)->SendMessage(&sent, &reply, B_INFINITE_TIMEOUT, 10000000), B_OK);
    return reply;
}

Collector::Collector() : BHandler("collector"), fLooper(new BLooper("collector"))
{
    fLooper->Lock();
    fLooper->AddHandler(this);
    fLooper->Unlock();
    fLooper->Run();
}

Collector::~Collector()
{
    fLooper->Lock();
    fLooper->RemoveHandler(this);
    fLooper->Quit();
}

void Collector::MessageReceived(BMessage* message)
{
    std::lock_guard lock(fMutex);
    fReceived.push_back(*message);
    fWasReply.push_back(message->IsReply());
    ++fCounts[message->what];
    fArrived.notify_all();
}

bool Collector::WaitFor(size_t count, bigtime_t timeout)
{
    std::unique_lock lock(fMutex);
    return fArrived.wait_for(lock, std::chrono::microseconds(timeout), [&] { return fReceived.size() >= count; });
}

bool Collector::WaitForCode(uint32 what, bigtime_t timeout)
{
    std::unique_lock lock(fMutex);
    return fArrived.wait_for(lock, std::chrono::microseconds(timeout), [&] { return fCounts[what] > 0; });
}

size_t Collector::CountOf(uint32 what)
{
    std::lock_guard lock(fMutex);
    return fCounts[what];
}

BMessage Collector::At(size_t index)
{
    std::lock_guard lock(fMutex);
    return fReceived.at(index);
}

bool Collector::WasReply(size_t index)
{
    std::lock_guard lock(fMutex);
    return fWasReply.at(index);
}

size_t Collector::Count()
{
    std::lock_guard lock(fMutex);
    return fReceived.size();
}

PipedChild::PipedChild(const std::string& program, const std::vector<std::string>& arguments, bool withErrors)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<char*> argv = kivel::test::ArgvFor(program, arguments);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    if (withErrors)
        ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int error = ::posix_spawn(&fPid, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    fOutput = pipeFds[0];
    if (error != 0)
        throw std::runtime_error("cannot start " + program);
}

PipedChild::~PipedChild()
{
    if (!fReaped) {
        ::kill(fPid, SIGKILL);
        ::waitpid(fPid, nullptr, 0);
    }
    ::close(fOutput);
}

std::string PipedChild::ReadLine(bigtime_t timeout)
{
    return ReadLineBefore(fOutput, fBuffered, system_time() + timeout);
}

int PipedChild::Wait(bigtime_t timeout)
{
    // A process descriptor becomes readable when the child ends: waited on, not polled for.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, fPid, 0));
    if (pidfd < 0)
        return -1;
    pollfd item{pidfd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&item, 1, static_cast<int>(timeout / 1000));
    } while (ready < 0 && errno == EINTR);
    ::close(pidfd);
    int status;
    if (ready <= 0 || ::waitpid(fPid, &status, 0) != fPid)
        return -1;
    fReaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int64 ResidentKiB(pid_t pid)
{
    std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t line = status.find("\nVmRSS:");
    if (line == std::string::npos)
        return -1;
    return std::strtoll(status.c_str() + line + 7, nullptr, 10);
}

std::string Flat(const BMessage& message)
{
    std::string bytes(static_cast<size_t>(message.FlattenedSize()), '\0');
    EXPECT_EQ(message.Flatten(bytes.data(), static_cast<ssize_t>(bytes.size())), B_OK);
    return bytes;
}

} // namespace kivel::test
