// Peers that stop taking what the daemon gives them: a server stopped with its listen backlog
// full, a standard error that nobody reads (or that is gone), monitors that never read their
// sockets. None of them may hold up anyone else, make the daemon grow without bound, or keep
// it from stopping.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
constexpr const char* kStopped = "application/x-vnd.kivel-fault-stopped";

// Round trips to `signature` from `threads` threads at once, `each` apiece, every one bounded:
// how many threads did not get the server's answer every time (each stops at its first miss).
int FailedEchoes(const char* signature, int threads, int each, bigtime_t replyTimeout)
{
    std::atomic<int> failed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < each; ++i) {
                if (!RelayEchoes(signature, replyTimeout)) {
                    failed.fetch_add(1);
                    return;
                }
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    return failed.load();
}

// Connects to the stopped application's socket until its listen backlog takes no more.
std::vector<RawPeer> FillBacklog(const std::string& socket)
{
    std::vector<RawPeer> held;
    for (int i = 0; i < 100000; ++i) {
        RawPeer peer = RawPeer::Connect(socket);
        if (!peer.Valid()) {
            EXPECT_EQ(errno, EAGAIN) << "connecting to " << socket << ": " << std::strerror(errno);
            return held;
        }
        held.push_back(std::move(peer));
    }
    ADD_FAILURE() << "the listen backlog of " << socket << " never filled";
    return held;
}

// --- A stopped server whose backlog is full.

class StoppedServer : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        RaiseOwnFdLimit();
        fDaemon = StartDaemon(fSystem, {"--loops", GetParam()});
        fStopped = fSystem.StartApp(ServerProgram(), {kStopped}, kStopped);
        fSystem.StartApp(ServerProgram(), {kEcho}, kEcho);
        ASSERT_TRUE(RelayEchoes(kEcho));
        // Stopped before the daemon ever connected to it, so that reaching it needs a connect
        // that the full backlog does not take.
        ASSERT_EQ(::kill(fStopped, SIGSTOP), 0);
        ASSERT_TRUE(WaitUntil([&] { return ProcessState(fStopped) == 'T'; }, 5000000));
        fBacklog = FillBacklog(SocketOf(fStopped));
        ASSERT_FALSE(fBacklog.empty());
    }

    void TearDown() override { ::kill(fStopped, SIGCONT); }

    // Requests to the stopped server, their answers to come to `replies`.
    void SendToStopped(Collector& replies, int count)
    {
        std::unique_ptr<KIVEL_Messenger> messenger;
        {
            BMessenger daemon(relay::kDaemonSignature);
            messenger = std::make_unique<KIVEL_Messenger>(daemon, "localhost", kStopped);
        }
        for (int i = 0; i < count; ++i) {
            BMessage request('ECHO');
            request.AddInt32("i", i);
            ASSERT_EQ(messenger->SendMessage(&request, &replies, 5000000), B_OK);
        }
    }

    IsolatedSystem fSystem;
    std::unique_ptr<Child> fDaemon;
    pid_t fStopped = -1;
    std::vector<RawPeer> fBacklog;
};

TEST_P(StoppedServer, OthersAreServedAndItsClientsAreAnsweredOnceItContinues)
{
    constexpr int kRequests = 4;
    Collector replies;
    SendToStopped(replies, kRequests);
    // Many connections at once, so that whichever loop took the stopped server's requests
    // serves some of them too.
    EXPECT_EQ(FailedEchoes(kEcho, 12, 10, 5000000), 0);

    ASSERT_EQ(::kill(fStopped, SIGCONT), 0);
    fBacklog.clear();
    ASSERT_TRUE(replies.WaitFor(kRequests, 20000000)) << replies.Count() << " of " << kRequests << " answered";
    for (int i = 0; i < kRequests; ++i) {
        BMessage reply = replies.At(i);
        EXPECT_TRUE(reply.what == 'ECHR' || reply.what == relay::kErrorReply) << relay::CodeText(reply.what);
    }
    EXPECT_EQ(FailedEchoes(kEcho, 1, 1, 5000000), 0);
    EXPECT_EQ(::kill(fDaemon->Pid(), 0), 0);
}

TEST_P(StoppedServer, SigtermStopsTheDaemonPromptlyAndAnswersItsClients)
{
    constexpr int kRequests = 4;
    Collector replies;
    SendToStopped(replies, kRequests);
    // One more round trip, to a server that runs, after the stopped server's requests went on
    // their way; by its answer (or the lack of one) the daemon has read them.
    RelayEchoes(kEcho, 2000000);

    EXPECT_EQ(fDaemon->Stop(SIGTERM, 10000000), 0) << "kiveld did not stop within 10 s of SIGTERM";
    ASSERT_TRUE(replies.WaitFor(kRequests, 10000000)) << replies.Count() << " of " << kRequests << " answered";
    for (int i = 0; i < kRequests; ++i) {
        BMessage reply = replies.At(i);
        EXPECT_TRUE(reply.what == relay::kErrorReply || reply.what == static_cast<uint32>(B_NO_REPLY))
            << relay::CodeText(reply.what);
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, StoppedServer, ::testing::Values("0", "3"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "0" ? "ApplicationThreadAlone" : "ForwardingLoops";
                         });

// --- Standard error that takes nothing.

enum class Stderr { kFullPipe, kBrokenPipe, kClosed };

std::string StderrName(const ::testing::TestParamInfo<Stderr>& info)
{
    switch (info.param) {
    case Stderr::kFullPipe:
        return "APipeNobodyReads";
    case Stderr::kBrokenPipe:
        return "APipeWhoseReaderIsGone";
    case Stderr::kClosed:
        return "Closed";
    }
    return "?";
}

class DaemonStderr : public ::testing::TestWithParam<Stderr> {};

TEST_P(DaemonStderr, TheDaemonKeepsRelayingAndExitsCleanlyOnSigterm)
{
    IsolatedSystem system;
    Child::Options options;
    options.out = Child::Stream::kNull;
    options.err = GetParam() == Stderr::kClosed ? Child::Stream::kClosed : Child::Stream::kPipe;
    // Every request is logged, so that the log fills any pipe many times over.
    auto daemon = std::make_unique<Child>(DaemonProgram(), std::vector<std::string>{"--verbose"}, options);
    if (GetParam() == Stderr::kBrokenPipe)
        daemon->CloseErr();
    ASSERT_EQ(be_roster->WaitForApp(relay::kDaemonSignature, 10000000), B_OK);
    if (GetParam() == Stderr::kClosed) {
        // A closed standard error is no free number for the daemon's first socket, which its
        // log would then be written into.
        char target[256] = {};
        std::string link = "/proc/" + std::to_string(daemon->Pid()) + "/fd/2";
        EXPECT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_STREQ(target, "/dev/null");
    }
    system.StartApp(ServerProgram(), {kEcho}, kEcho);

    int answered = 0;
    for (int i = 0; i < 2000; ++i) {
        BMessage reply;
        // Refused requests are logged even without --verbose.
        const char* signature = i % 4 == 0 ? "application/x-vnd.kivel-fault-nobody" : kEcho;
        if (RelayCall(signature, BMessage('ECHO'), &reply, 5000000) != B_OK)
            break;
        if (reply.what != (signature == kEcho ? 'ECHR' : relay::kErrorReply))
            break;
        ++answered;
    }
    EXPECT_EQ(answered, 2000) << "the daemon stopped relaying";
    EXPECT_EQ(daemon->Stop(SIGTERM, 10000000), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, DaemonStderr, ::testing::Values(Stderr::kFullPipe, Stderr::kBrokenPipe, Stderr::kClosed),
                         StderrName);

// --- Monitors that never read.

TEST(SlowMonitors, StayBoundedAndAreToldWhyTheyWereDropped)
{
    constexpr int kStalled = 7;
    constexpr int kThreads = 8;
    constexpr int kEach = 6000;
    IsolatedSystem system;
    // Every request of the load below is refused, and so logged: not into a file.
    Child::Options quiet;
    quiet.out = quiet.err = Child::Stream::kNull;
    std::unique_ptr<Child> daemon = StartDaemon(system, {}, quiet);
    system.StartApp(ServerProgram(), {kEcho}, kEcho);

    Child::Options piped;
    piped.in = piped.out = Child::Stream::kPipe;
    std::vector<std::unique_ptr<Child>> stalled;
    for (int i = 0; i < kStalled; ++i) {
        stalled.push_back(std::make_unique<Child>(FaultAppProgram("fault-stalled-monitor"), std::vector<std::string>{},
                                                  piped));
        ASSERT_EQ(stalled.back()->ReadLine(), "ready");
    }
    // And `kivel monitor` itself, its output a pipe that nobody reads until the end.
    Child::Options tool;
    tool.out = Child::Stream::kPipe;
    tool.err = Child::Stream::kFile;
    tool.errFile = system.BootVolume() + "/monitor.err";
    Child monitor(ToolProgram(), {"monitor"}, tool);
    ASSERT_NE(monitor.ReadLine().find("monitoring kiveld"), std::string::npos);

    const pid_t daemonPid = daemon->Pid();
    long baselineHwm = StatusKiB(daemonPid, "VmHWM");
    ASSERT_GT(baselineHwm, 0);

    // Refused requests whose events are large (the node name is in them twice): what the
    // monitors do not read would come to well over a hundred MB each.
    const std::string node(1024, 'n');
    std::atomic<int> unanswered{0};
    std::vector<std::thread> load;
    for (int t = 0; t < kThreads; ++t) {
        load.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                BMessage reply;
                if (RelayCall(kEcho, BMessage('ECHO'), &reply, 10000000, node.c_str()) != B_OK
                    || reply.what != relay::kErrorReply)
                    unanswered.fetch_add(1);
            }
        });
    }
    // Meanwhile, and afterwards, the other clients are served.
    EXPECT_EQ(FailedEchoes(kEcho, 2, 50, 10000000), 0);
    for (std::thread& worker : load)
        worker.join();
    EXPECT_EQ(unanswered.load(), 0);
    EXPECT_EQ(FailedEchoes(kEcho, 1, 10, 10000000), 0);

    long grown = StatusKiB(daemonPid, "VmHWM") - baselineHwm;
    if (!kSanitized) {
        EXPECT_LT(grown, 128 * 1024) << "the daemon grew by " << grown << " KiB for " << kStalled + 1
                                     << " monitors that do not read";
    }

    // Now they read again: each learns that it was dropped, and why.
    for (auto& monitor : stalled)
        ASSERT_TRUE(monitor->WriteLine("go"));
    bigtime_t deadline = system_time() + 30000000;
    for (int i = 0; i < kStalled; ++i) {
        SCOPED_TRACE("stalled monitor " + std::to_string(i));
        std::string end = stalled[i]->ReadLine(std::max<bigtime_t>(deadline - system_time(), 0));
        EXPECT_EQ(end.rfind("end ", 0), 0u) << end;
        bool errorOrEnd = end.find("what=" + relay::CodeText(relay::kErrorReply) + " ") != std::string::npos
                          || end.find("what=" + relay::CodeText(relay::kMonitorEnd) + " ") != std::string::npos;
        bool reasoned = end.find("reason= ") == std::string::npos && end.find("reason=") != std::string::npos;
        EXPECT_TRUE(errorOrEnd && reasoned) << "the subscription was not answered with a reason: " << end;
    }
    monitor.ReadRest(std::max<bigtime_t>(deadline - system_time(), 1000000));
    EXPECT_NE(monitor.Wait(10000000), -1) << "kivel monitor did not end once its output was read";
    std::string told = ReadFile(tool.errFile);
    EXPECT_NE(told.find("kivel monitor: "), std::string::npos) << told;
    EXPECT_EQ(told.find("lost the relay daemon"), std::string::npos) << "not told why: " << told;
    EXPECT_EQ(::kill(daemonPid, 0), 0);
}

// A monitor that asked for contents and stopped reading is dropped once its events not taken
// hold too many bytes, long before their count would drop it, and is told so.
TEST(SlowMonitors, WithContentsAreBoundedByTheirBytes)
{
    constexpr int kRequests = 100; // each event about 1 MB: a request of 500 kB and its echo
    IsolatedSystem system;
    std::unique_ptr<Child> daemon = StartDaemon(system, {});
    system.StartApp(ServerProgram(), {kEcho}, kEcho);
    Child::Options piped;
    piped.in = piped.out = Child::Stream::kPipe;
    Child stalled(FaultAppProgram("fault-stalled-monitor"), {"bodies"}, piped);
    ASSERT_EQ(stalled.ReadLine(), "ready");

    BMessage request('ECHO');
    request.AddString("filler", std::string(500000, 'x').c_str());
    for (int i = 0; i < kRequests; ++i) {
        BMessage reply;
        ASSERT_EQ(RelayCall(kEcho, request, &reply, 10000000), B_OK);
        ASSERT_EQ(reply.what, uint32('ECHR'));
    }
    ASSERT_TRUE(stalled.WriteLine("go"));
    std::string end = stalled.ReadLine(30000000);
    const std::string told = "end what=" + relay::CodeText(relay::kMonitorEnd)
                             + " status=" + std::to_string(relay::kBusyStatus)
                             + " reason=the monitor fell behind: the events sent to it and not taken yet hold more than "
                             + std::to_string(relay::kMaxBodyBytesPendingPerMonitor) + " bytes of contents events=";
    EXPECT_EQ(end.rfind(told, 0), 0u) << end;
    long events = std::stol(end.substr(end.rfind('=') + 1));
    EXPECT_LT(events, kRequests) << end;
    EXPECT_EQ(daemon->Stop(SIGTERM, 10000000), 0);
}

} // namespace
