// kivel top on a pseudo-terminal, with a relay daemon and a server running: the screen shows
// the traffic the test sends, and every way the run ends (a key, a signal, the daemon gone)
// gives the terminal back as it was. Without a terminal it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "ChildProcesses.h"
#include "RelayFixture.h"
#include "ToolRun.h"

namespace {

using namespace kivel::test;
using kivel::testkit::Child;

constexpr const char* kEcho = "application/x-vnd.kivel-test-top-echo";
constexpr const char* kNobody = "application/x-vnd.kivel-test-top-nobody";
constexpr const char* kEnterScreen = "\033[?1049h";
constexpr const char* kLeaveScreen = "\033[?1049l";
constexpr const char* kShowCursor = "\033[?25h";

void MakeTraffic(int echoes)
{
    for (int i = 0; i < echoes; ++i)
        ASSERT_EQ(RunTool({"call", kEcho, "ECHO"}).status, 0);
}

// A kivel top with a terminal of `rows` lines for its keyboard and screen, and what it drew.
class TopOnTerminal {
public:
    explicit TopOnTerminal(const std::vector<std::string>& arguments, bool colour = true, unsigned short rows = 24)
        : fChild(BinDir() + "/kivel", Arguments(arguments), Options(colour, rows))
    {
        // The terminal as a new one is, before kivel takes it over.
        ::tcgetattr(fChild.Out(), &fBefore);
    }

    Child& Process() { return fChild; }
    const std::string& Raw() const { return fRaw; }
    const termios& Before() const { return fBefore; }

    // Reads what it draws until a whole frame, its escapes taken out, satisfies `wanted`; every
    // frame is looked at, however many come in one read. LastFrame() is that one.
    bool WaitForFrame(const std::function<bool(const std::string&)>& wanted, bigtime_t timeout = 15000000)
    {
        for (bigtime_t deadline = system_time() + timeout;;) {
            for (size_t end; (end = fRaw.find("\033[J", fLooked)) != std::string::npos;) {
                fLast = FrameText(fRaw.substr(fLooked, end - fLooked));
                fLooked = end + 3;
                if (wanted(fLast))
                    return true;
            }
            if (system_time() >= deadline || !ReadSome(deadline))
                return false;
        }
    }

    // The text of the last frame looked at.
    const std::string& LastFrame() const { return fLast; }

    void Type(const std::string& keys) { ASSERT_EQ(::write(fChild.In(), keys.data(), keys.size()), keys.size()); }

    void Resize(unsigned short rows)
    {
        winsize size{};
        size.ws_row = rows;
        size.ws_col = 120;
        ASSERT_EQ(::ioctl(fChild.Out(), TIOCSWINSZ, &size), 0);
        // Not its controlling terminal: the kernel would not tell it, so the test does.
        fChild.Signal(SIGWINCH);
    }

    // Its status once it ended, what it drew read to the end.
    int End(bigtime_t timeout = 15000000)
    {
        Child::Collected rest = fChild.Collect(timeout);
        fRaw += rest.out;
        fErrors = rest.err;
        return fChild.Wait(rest.ended ? 5000000 : 0);
    }
    const std::string& Errors() const { return fErrors; }

    // The terminal's settings now, as the master sees the terminal's.
    termios Now()
    {
        termios now{};
        ::tcgetattr(fChild.Out(), &now);
        return now;
    }

private:
    static std::vector<std::string> Arguments(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> all = {"top", "--interval", "0.2"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    }

    static Child::Options Options(bool colour, unsigned short rows)
    {
        Child::Options options;
        options.in = Child::Stream::kTerminal;
        options.out = Child::Stream::kTerminal;
        options.err = Child::Stream::kPipe;
        options.terminalRows = rows;
        options.terminalColumns = 120;
        options.environment = {{"TERM", "xterm"}};
        if (colour)
            options.unset = {"NO_COLOR"};
        else
            options.environment.emplace_back("NO_COLOR", "1");
        return options;
    }

    bool ReadSome(bigtime_t deadline)
    {
        pollfd item{fChild.Out(), POLLIN, 0};
        int left = static_cast<int>(std::max<bigtime_t>(deadline - system_time(), 0) / 1000);
        if (::poll(&item, 1, left) <= 0)
            return system_time() < deadline;
        char buffer[4096];
        ssize_t got = ::read(fChild.Out(), buffer, sizeof buffer);
        if (got <= 0)
            return false; // EIO: nobody holds the terminal any more
        fRaw.append(buffer, static_cast<size_t>(got));
        return true;
    }

    // From the start of the frame's last drawing, lines as the terminal shows them.
    static std::string FrameText(const std::string& drawn)
    {
        size_t start = drawn.rfind("\033[H");
        std::string frame = std::regex_replace(drawn.substr(start == std::string::npos ? 0 : start),
                                               std::regex("\033\\[[0-9;?]*[A-Za-z]"), "");
        frame.erase(std::remove(frame.begin(), frame.end(), '\r'), frame.end());
        return frame;
    }

    Child fChild;
    termios fBefore{};
    size_t fLooked = 0;
    std::string fLast;
    std::string fRaw;
    std::string fErrors;
};

// The rate its row shows for `signature` and `code` in `frame`, or -1 without a row.
double RateIn(const std::string& frame, const std::string& signature, const std::string& code)
{
    std::smatch found;
    if (!std::regex_search(frame, found, std::regex("\\S+ +" + signature + " +" + code + " +([0-9.]+) ")))
        return -1;
    return std::stod(found[1]);
}

bool SameSettings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag
           && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

// The terminal as it was: its settings, the cursor shown and the alternate screen left, last.
void ExpectGivenBack(TopOnTerminal& top)
{
    EXPECT_TRUE(SameSettings(top.Now(), top.Before()));
    const std::string& raw = top.Raw();
    EXPECT_EQ(raw.find(kEnterScreen), 0u) << raw.substr(0, 40);
    EXPECT_TRUE(raw.ends_with(std::string(kShowCursor) + kLeaveScreen))
        << raw.substr(raw.size() - std::min<size_t>(raw.size(), 80));
}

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
