/*
 * Starts the relay daemon and its test servers in a private system, sends them messages and
 * gathers what comes back. RelaySystem returns from its constructor only once the daemon is up, so
 * Relay and Call can aim at it at once. Collector takes answers on its looper's thread while the
 * test thread waits for and reads them, with one mutex over all its records.
 */
#include "RelayFixture.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>

#include <Messenger.h>
#include <Roster.h>

#include "RelayProtocol.h"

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
    fDaemon = fSystem.StartDaemon(DaemonProgram(), daemonArguments, output.empty() ? LogPath() : output);
    // It registers before it has set up its loops and says so: a test that reads the log at
    // once would read it before that line.
    if (!output.empty())
        return;
    // Times are in microseconds: the wait gives up after 10 s, and the exception then carries the
    // log so far.
    for (bigtime_t deadline = system_time() + 10000000; Log().find("started (node ") == std::string::npos;) {
        if (system_time() >= deadline)
            throw std::runtime_error("kiveld did not say it started: " + Log());
        snooze(2000); // a file to read again; nothing to wait on instead
    }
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
    // SendMessage is given a copy, so the caller's const request can be sent again.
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

// A looper is ended by Quit, called with its lock held, and not by delete. The handler comes off
// first, so that no message is dispatched to a Collector being destroyed.
Collector::~Collector()
{
    fLooper->Lock();
    fLooper->RemoveHandler(this);
    fLooper->Quit();
}

void Collector::MessageReceived(BMessage* message)
{
    // The records change under one lock, so an index means the same message in fReceived and
    // fWasReply.
    std::lock_guard lock(fMutex);
    fReceived.push_back(*message);
    fWasReply.push_back(message->IsReply());
    ++fCounts[message->what];
    // Wakes all waiters, since one may wait for a count and another for a code.
    fArrived.notify_all();
}

bool Collector::WaitFor(size_t count, bigtime_t timeout)
{
    std::unique_lock lock(fMutex);
    // The condition is tested before sleeping, so messages that came earlier count. After
    // WaitFor(2) succeeds, At(0) and At(1) are valid.
    return fArrived.wait_for(lock, std::chrono::microseconds(timeout), [&] { return fReceived.size() >= count; });
}

bool Collector::WaitForCode(uint32 what, bigtime_t timeout)
{
    std::unique_lock lock(fMutex);
    // Looking up a code not yet seen inserts a zero count, so even this test writes to the map and
    // needs the lock.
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
    // Returns a copy, which stays valid while the vector grows; an index not yet reached throws
    // std::out_of_range.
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

namespace {

testkit::Child::Options Piped(bool withErrors)
{
    testkit::Child::Options options;
    options.out = testkit::Child::Stream::kPipe;
    if (withErrors)
        options.err = testkit::Child::Stream::kMerged;
    return options;
}

} // namespace

PipedChild::PipedChild(const std::string& program, const std::vector<std::string>& arguments, bool withErrors)
    : Child(program, arguments, Piped(withErrors))
{
}

int64 ResidentKiB(pid_t pid)
{
    std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    // The leading newline ties the match to the start of a line, and the 7 skipped below are
    // "\nVmRSS:". From "\nVmRSS:\t 5120 kB" strtoll skips the blanks, stops before the unit and
    // gives 5120.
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
