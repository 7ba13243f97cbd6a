// kivel top on a pseudo-terminal, with a relay daemon and a server running: the screen shows
// the traffic the test sends, and every way the run ends (a key, a signal, the daemon gone)
// gives the terminal back as it was. Without a terminal it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <regex>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "ChildProcesses.h"
#include "RelayFixture.h"
#include "ToolRun.h"
#include "TopTerminal.h"

namespace {

using namespace kivel::test;
using kivel::testkit::Child;

constexpr const char* kEcho = "application/x-vnd.kivel-test-top-echo";
constexpr const char* kNobody = "application/x-vnd.kivel-test-top-nobody";

void MakeTraffic(int echoes)
{
    for (int i = 0; i < echoes; ++i)
        ASSERT_EQ(RunTool({"call", kEcho, "ECHO"}).status, 0);
}

// A kivel top on a terminal of `rows` lines, in the test's relay system.
class TopOnTerminal : public TerminalTop {
public:
    explicit TopOnTerminal(const std::vector<std::string>& arguments, bool colour = true, unsigned short rows = 24)
        : TerminalTop(arguments, {BinDir() + "/kivel", {}, {}, colour, rows})
    {
    }
};

TEST(ToolTop, ShowsTheTrafficSentAndQuitsOnQ)
{
    RelaySystem relay;
    relay.StartServer(kEcho);
    MakeTraffic(3);
    ASSERT_EQ(RunTool({"call", kNobody, "ECHO"}).status, 69);

    TopOnTerminal top({});
    // The first screen: the rates since the daemon started, the failing key in red.
    ASSERT_TRUE(top.WaitForFrame([](const std::string& frame) { return RateIn(frame, kEcho, "ECHO") > 0; }))
        << top.LastFrame();
    std::string frame = top.LastFrame();
    EXPECT_TRUE(std::regex_search(frame, std::regex("^kivel top: this node, 2 keys, every 0.2s, "))) << frame;
    EXPECT_TRUE(std::regex_search(frame, std::regex("\nNODE +SIGNATURE +CODE +RATE/S +ERR% +INFLIGHT +P50 +P99 "
                                                    "+REQUESTS\n")))
        << frame;
    EXPECT_TRUE(std::regex_search(frame, std::regex(std::string(kEcho) + " +ECHO +[0-9.]+ +0.0% +0 .* 3\\b")))
        << frame;
    EXPECT_NE(top.Raw().find("\033[1;31m100.0%\033[0m"), std::string::npos);
    // Raw while it runs: keys come one by one, unechoed.
    termios running = top.Now();
    EXPECT_EQ(running.c_lflag & (ICANON | ECHO | ISIG), 0u);

    // What comes while it watches: the rate of the next screens, from two readings.
    MakeTraffic(3);
    ASSERT_TRUE(top.WaitForFrame([](const std::string& frame) {
        return RateIn(frame, kEcho, "ECHO") > 0 && std::regex_search(frame, std::regex(" 6(\n|$)"));
    })) << top.LastFrame();
    // And the busiest key is on top once its new calls are counted.
    frame = top.LastFrame();
    EXPECT_LT(frame.find(kEcho), frame.find(kNobody)) << frame;

    top.Type("q");
    EXPECT_EQ(top.End(), 0) << top.Errors();
    EXPECT_EQ(top.Errors(), "");
    ExpectGivenBack(top);
}

TEST(ToolTop, EveryEndGivesTheTerminalBack)
{
    struct Case {
        const char* what;
        std::function<void(TopOnTerminal&, RelaySystem&)> end;
        int status;
        const char* message; // on standard error
    };
    const std::vector<Case> cases = {
        {"Ctrl-C", [](TopOnTerminal& top, RelaySystem&) { top.Type("\003"); }, 0, ""},
        {"Q", [](TopOnTerminal& top, RelaySystem&) { top.Type("xQ"); }, 0, ""},
        {"SIGTERM", [](TopOnTerminal& top, RelaySystem&) { top.Process().Signal(SIGTERM); }, 128 + SIGTERM, ""},
        {"SIGINT", [](TopOnTerminal& top, RelaySystem&) { top.Process().Signal(SIGINT); }, 128 + SIGINT, ""},
        {"SIGHUP", [](TopOnTerminal& top, RelaySystem&) { top.Process().Signal(SIGHUP); }, 128 + SIGHUP, ""},
        {"the daemon gone",
         [](TopOnTerminal&, RelaySystem& relay) { EXPECT_EQ(relay.System().Stop(relay.Daemon(), SIGTERM), 0); }, 69,
         "kivel top: the relay daemon"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RelaySystem relay;
        relay.StartServer(kEcho);
        MakeTraffic(1);
        TopOnTerminal top({});
        ASSERT_TRUE(top.WaitForFrame([](const std::string& frame) { return RateIn(frame, kEcho, "ECHO") >= 0; }))
            << top.LastFrame();
        c.end(top, relay);
        EXPECT_EQ(top.End(), c.status) << top.Errors();
        if (*c.message == '\0') {
            EXPECT_EQ(top.Errors(), "");
        } else {
            EXPECT_EQ(top.Errors().rfind(c.message, 0), 0u) << top.Errors();
            EXPECT_TRUE(top.Errors().ends_with("; the live view ends\n")) << top.Errors();
        }
        ExpectGivenBack(top);
    }
}

TEST(ToolTop, NoColourAsked_AndRowsCutToTheHeight)
{
    RelaySystem relay;
    relay.StartServer(kEcho);
    MakeTraffic(2);
    ASSERT_EQ(RunTool({"call", kEcho, "SLOW", "ms:int32=1"}).status, 0);
    ASSERT_EQ(RunTool({"call", kNobody, "ECHO"}).status, 69);

    // Four lines: the title, the header, one row and what is left out.
    TopOnTerminal top({}, false, 4);
    ASSERT_TRUE(top.WaitForFrame([](const std::string& frame) { return frame.find("(2 more)") != std::string::npos; }))
        << top.LastFrame();
    std::string cut = top.LastFrame();
    EXPECT_EQ(std::count(cut.begin(), cut.end(), '\n'), 3) << cut;
    top.Resize(10);
    ASSERT_TRUE(top.WaitForFrame([](const std::string& frame) {
        return RateIn(frame, kEcho, "ECHO") >= 0 && RateIn(frame, kEcho, "SLOW") >= 0
               && RateIn(frame, kNobody, "ECHO") >= 0;
    })) << top.LastFrame();
    EXPECT_EQ(top.LastFrame().find("more)"), std::string::npos) << top.LastFrame();

    top.Type("q");
    EXPECT_EQ(top.End(), 0) << top.Errors();
    EXPECT_FALSE(std::regex_search(top.Raw(), std::regex("\033\\[[0-9;]*m"))) << top.Raw();
    ExpectGivenBack(top);
}

// Every node whose daemon answers: here the one alone, with the column that tells daemons apart;
// and a pattern that keeps only some servers.
TEST(ToolTop, AllNodesAndASignaturePattern)
{
    RelaySystem relay;
    relay.StartServer(kEcho);
    MakeTraffic(2);
    ASSERT_EQ(RunTool({"call", kNobody, "ECHO"}).status, 69);
    struct Case {
        std::vector<std::string> arguments;
        const char* header;
        bool nobody;
    };
    for (const Case& c : std::vector<Case>{{{"--all-nodes", "--window", "0.1"}, "DAEMON +NODE +SIGNATURE +CODE", true},
                                           {{"--signature", "*TOP-ECHO"}, "NODE +SIGNATURE +CODE", false}}) {
        SCOPED_TRACE(c.arguments[0]);
        TopOnTerminal top(c.arguments);
        ASSERT_TRUE(top.WaitForFrame([](const std::string& frame) { return RateIn(frame, kEcho, "ECHO") > 0; }))
            << top.LastFrame();
        EXPECT_TRUE(std::regex_search(top.LastFrame(), std::regex(std::string("\n") + c.header + " +RATE/S")))
            << top.LastFrame();
        EXPECT_EQ(top.LastFrame().find(kNobody) != std::string::npos, c.nobody) << top.LastFrame();
        top.Type("q");
        EXPECT_EQ(top.End(), 0) << top.Errors();
        ExpectGivenBack(top);
    }
}

TEST(ToolTop, ADaemonCountingNothingIsTold)
{
    RelaySystem relay({"--no-stats"});
    TopOnTerminal top({});
    EXPECT_EQ(top.End(), 69);
    EXPECT_TRUE(std::regex_match(top.Errors(), std::regex("kivel top: the relay daemon of node \"[^\"]+\" counts "
                                                          "nothing \\(it runs with --no-stats\\); the live view "
                                                          "ends\n")))
        << top.Errors();
    ExpectGivenBack(top);
}

// A live screen where nothing can be drawn or typed is a mistake in how it was started: a
// usage error (64), told before anything is asked of the daemon, which need not run.
TEST(ToolTop, RefusesWithoutATerminal)
{
    struct Case {
        const char* what;
        ToolOptions options;
    };
    ToolOptions onTerminal;
    onTerminal.terminal = true; // standard output alone: no keys to quit with
    for (const Case& c : std::vector<Case>{{"output to a pipe", {}}, {"input not a terminal", onTerminal}}) {
        SCOPED_TRACE(c.what);
        ToolResult result = RunTool({"top"}, c.options);
        EXPECT_EQ(result.status, 64);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "kivel top: needs a terminal on its standard input and output (for a listing, use "
                              "kivel stats)\n");
    }
}

} // namespace
