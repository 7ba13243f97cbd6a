// The relay's side of the kivel tool: `kivel call` through the daemon, `kivel monitor` watching it.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include <Message.h>

#include "RelayFixture.h"
#include "RelayProtocol.h"

namespace {

using namespace kivel::test;

constexpr const char* kEcho = "application/x-vnd.kivel-test-echo";

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(RelayToolsTest, CallPrintsTheReply)
{
    RelaySystem relay;
    relay.StartServer(kEcho);
    std::string output = relay.System().BootVolume() + "/call.txt";
    pid_t call = relay.System().Start(ToolProgram(), {"call", kEcho, "ECHO", "n:int32=5", "text:string=hi there",
                                                      "be:flag:bool=true"},
                                      output);
    EXPECT_EQ(relay.System().Wait(call), 0);
    std::string printed = ReadFile(output);
    EXPECT_TRUE(Has(printed, "BMessage('ECHR'")) << printed;
    EXPECT_TRUE(Has(printed, "int32(5)")) << printed;
    EXPECT_TRUE(Has(printed, "string(\"hi there\")")) << printed;
    EXPECT_TRUE(Has(printed, "be:flag")) << printed;

    // Undeliverable: the error reply is printed, and the tool says so and fails (unavailable).
    std::string elsewhere = std::string(kEcho) + "@elsewhere";
    pid_t failing = relay.System().Start(ToolProgram(), {"call", elsewhere, "ECHO"}, output);
    EXPECT_EQ(relay.System().Wait(failing), 69);
    printed = ReadFile(output);
    EXPECT_TRUE(Has(printed, "BMessage('kver'")) << printed;
    EXPECT_TRUE(Has(printed, "unknown node \\\"elsewhere\\\"")) << printed;
}

TEST(RelayToolsTest, MonitorPrintsALinePerRequestUntilTheDaemonStops)
{
    RelaySystem relay;
    relay.StartServer(kEcho);
    PipedChild monitor(ToolProgram(), {"monitor"});
    ASSERT_TRUE(Has(monitor.ReadLine(), "monitoring kiveld"));
    std::string legend = monitor.ReadLine();
    EXPECT_EQ(legend.rfind("TIME ", 0), 0u) << legend;
    EXPECT_TRUE(Has(legend, " ELAPSED  OUTCOME")) << legend;

    relay.Call(kEcho, BMessage('ECHO'));
    relay.Call("application/x-vnd.kivel-test-nobody", BMessage('FACT'));
    std::string answered = monitor.ReadLine();
    EXPECT_TRUE(Has(answered, kEcho) && Has(answered, "'ECHO'") && Has(answered, "-> 'ECHR'")
                && (Has(answered, " us  ") || Has(answered, " ms  ") || Has(answered, " s  ")))
        << answered;
    std::string failed = monitor.ReadLine();
    EXPECT_TRUE(Has(failed, "application/x-vnd.kivel-test-nobody") && Has(failed, "'FACT'")
                && Has(failed, "failed"))
        << failed;

    EXPECT_EQ(relay.System().Stop(relay.Daemon(), SIGTERM), 0);
    EXPECT_EQ(monitor.Wait(), 0);
}

// Requests to a server the daemon knows already go a shorter road while nobody watches: a
// monitor that comes later sees them all the same, each answered one and each failed one.
TEST(RelayToolsTest, AMonitorThatComesLaterSeesRequestsToAServerKnownAlready)
{
    RelaySystem relay;
    relay.StartServer(kEcho);
    relay.StartServer("application/x-vnd.kivel-test-dies");
    std::unique_ptr<KIVEL_Messenger> echo = relay.Relay(kEcho);
    std::unique_ptr<KIVEL_Messenger> dies = relay.Relay("application/x-vnd.kivel-test-dies");
    BMessage reply;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(echo->SendMessage('ECHO', &reply), B_OK);
        ASSERT_EQ(reply.what, 'ECHR');
    }
    ASSERT_EQ(dies->SendMessage('ECHO', &reply), B_OK);
    ASSERT_EQ(reply.what, 'ECHR');

    PipedChild monitor(ToolProgram(), {"monitor"});
    ASSERT_TRUE(Has(monitor.ReadLine(), "monitoring kiveld"));
    ASSERT_EQ(monitor.ReadLine().rfind("TIME ", 0), 0u);
    ASSERT_EQ(echo->SendMessage('ECHO', &reply), B_OK);
    std::string answered = monitor.ReadLine();
    EXPECT_TRUE(Has(answered, kEcho) && Has(answered, "'ECHO'") && Has(answered, "-> 'ECHR'")) << answered;
    ASSERT_EQ(dies->SendMessage('DIE_', &reply), B_OK);
    EXPECT_EQ(reply.what, kivel::relay::kErrorReply);
    std::string failed = monitor.ReadLine();
    EXPECT_TRUE(Has(failed, "application/x-vnd.kivel-test-dies") && Has(failed, "'DIE_'") && Has(failed, "failed"))
        << failed;

    EXPECT_EQ(relay.System().Stop(relay.Daemon(), SIGTERM), 0);
    EXPECT_EQ(monitor.Wait(), 0);
}

// A monitor that stops reading (its own output is a pipe nobody reads) is let go before the
// daemon holds much for it, and is told why; the daemon serves on.
TEST(RelayToolsTest, AMonitorThatFallsBehindIsDroppedAndToldWhy)
{
    RelaySystem relay;
    relay.StartServer(kEcho);
    PipedChild monitor(ToolProgram(), {"monitor"}, true);
    ASSERT_TRUE(Has(monitor.ReadLine(), "monitoring kiveld"));
    ASSERT_EQ(monitor.ReadLine().rfind("TIME ", 0), 0u);

    Collector replies;
    std::unique_ptr<KIVEL_Messenger> echo = relay.Relay(kEcho);
    const size_t requests = 3 * kivel::relay::kMaxEventsPendingPerMonitor;
    for (size_t i = 0; i < requests; ++i)
        ASSERT_EQ(echo->SendMessage('ECHO', &replies), B_OK);
    ASSERT_TRUE(replies.WaitFor(requests, 60000000));

    // Read at last: the events it took, then why it was let go.
    std::string line;
    for (size_t i = 0; i <= requests && !Has(line, "kivel monitor:"); ++i) {
        line = monitor.ReadLine();
        if (line.empty())
            break;
    }
    EXPECT_TRUE(Has(line, "kivel monitor: the relay daemon dropped this monitor: ") && Has(line, "fell behind"))
        << line;
    EXPECT_EQ(monitor.Wait(), 75); // it may watch again
    EXPECT_EQ(relay.Call(kEcho, BMessage('ECHO')).what, 'ECHR');
    EXPECT_TRUE(Has(relay.Log(), "dropped a monitor")) << relay.Log();
}

} // namespace
