// kivel with a relay daemon and servers running: call, monitor, stop and roster as a user and a
// script use them.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <regex>
#include <sys/inotify.h>
#include <unistd.h>

#include <Roster.h>

#include "RelayFixture.h"
#include "RelayProtocol.h"
#include "ToolRun.h"

namespace {

using namespace kivel::test;

constexpr const char* kEcho = "application/x-vnd.kivel-test-echo";
constexpr const char* kNobody = "application/x-vnd.kivel-test-nobody";
constexpr const char* kStubborn = "application/x-vnd.kivel-test-stubborn";

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Until `team` is in the roster: woken by every change of the runtime directory, where
// registrations are made.
bool WaitForTeam(const std::string& runtimeDir, pid_t team, bigtime_t timeout = 10000000)
{
    int changes = ::inotify_init1(IN_CLOEXEC);
    if (changes < 0 || ::inotify_add_watch(changes, runtimeDir.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
        return false;
    bigtime_t deadline = system_time() + timeout;
    app_info info;
    bool found;
    while (!(found = be_roster->GetRunningAppInfo(team, &info) == B_OK) && system_time() < deadline) {
        pollfd item{changes, POLLIN, 0};
        if (::poll(&item, 1, static_cast<int>((deadline - system_time()) / 1000) + 1) > 0) {
            char events[4096];
            [[maybe_unused]] ssize_t ignored = ::read(changes, events, sizeof events);
        }
    }
    ::close(changes);
    return found;
}

std::string StubbornProgram()
{
    return TestBinDir() + "/tool-stubborn-app";
}

// --- call

TEST(ToolCall, DoublesAndFloatsReadBackExactly)
{
    RelaySystem relay;
    relay.StartServer(kEcho);
    const std::vector<std::string> doubles = {"0.1", "3.141592653589793", "2.718281828459045", "1e300", "5e-324",
                                              "-0.0", "1.7976931348623157e308", "0.30000000000000004",
                                              "123456.789012345678"};
    const std::vector<std::string> floats = {"0.1", "3.14159274", "1e-45", "16777217"};
    std::vector<std::string> arguments = {"call", kEcho, "ECHO"};
    for (size_t i = 0; i < doubles.size(); ++i)
        arguments.push_back("d" + std::to_string(i) + ":double=" + doubles[i]);
    for (size_t i = 0; i < floats.size(); ++i)
        arguments.push_back("f" + std::to_string(i) + ":float=" + floats[i]);
    ToolResult result = RunTool(arguments);
    ASSERT_EQ(result.status, 0) << result.err;

    for (size_t i = 0; i < doubles.size(); ++i) {
        std::smatch printed;
        std::string field = "d" + std::to_string(i) + " 'DBLE' = double\\(([^)]*)\\)";
        ASSERT_TRUE(std::regex_search(result.out, printed, std::regex(field))) << result.out;
        double sent = std::strtod(doubles[i].c_str(), nullptr);
        double back = std::strtod(printed[1].str().c_str(), nullptr);
        EXPECT_EQ(std::memcmp(&sent, &back, sizeof sent), 0) << doubles[i] << " came back as " << printed[1];
    }
    for (size_t i = 0; i < floats.size(); ++i) {
        std::smatch printed;
        std::string field = "f" + std::to_string(i) + " 'FLOT' = float\\(([^)]*)\\)";
        ASSERT_TRUE(std::regex_search(result.out, printed, std::regex(field))) << result.out;
        float sent = std::strtof(floats[i].c_str(), nullptr);
        float back = std::strtof(printed[1].str().c_str(), nullptr);
        EXPECT_EQ(std::memcmp(&sent, &back, sizeof sent), 0) << floats[i] << " came back as " << printed[1];
    }
    EXPECT_TRUE(Has(result.out, "d0 'DBLE' = double(0.1)\n")) << result.out;
}

TEST(ToolCall, WritesTheReplyAsJson)
{
    RelaySystem relay;
    relay.StartServer(kEcho);
    ToolResult result = RunTool({"call", "--json", kEcho, "ECHO", "x:double=0.1", "n:int32=-7", "s:string=a\"b"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "{\"what\":\"ECHR\",\"code\":1162037330,\"fields\":["
                          "{\"name\":\"x\",\"type\":\"double\",\"type_code\":\"DBLE\",\"values\":[0.1]},"
                          "{\"name\":\"n\",\"type\":\"int32\",\"type_code\":\"LONG\",\"values\":[-7]},"
                          "{\"name\":\"s\",\"type\":\"string\",\"type_code\":\"CSTR\",\"values\":[\"a\\\"b\"]}]}\n");
}

// A reply that is no answer of the service's fails the call, with one line that says why.
TEST(ToolCall, AnErrorReplyOrNotUnderstoodFails)
{
    RelaySystem relay;
    relay.StartServer(kEcho);
    struct Case {
        std::string target;
        std::string code;
        int status;
        std::string reason;
        std::string printed; // the reply that came, on standard output
    } cases[] = {
        {std::string(kEcho) + "@elsewhere", "ECHO", 69,
         "kivel call: the relay could not deliver the request: unknown node \"elsewhere\"", "BMessage('kver'"},
        {kNobody, "ECHO", 69, "kivel call: the relay could not deliver the request: ", "BMessage('kver'"},
        {kEcho, "XXXX", 76, "kivel call: the server did not understand the request 'XXXX'", "BMessage('_MNU'"},
        {kEcho, "DROP", 76, "kivel call: the server dropped the request without answering", "BMessage('_NRP'"},
    };
    for (const Case& c : cases) {
        ToolResult result = RunTool({"call", c.target, c.code});
        EXPECT_EQ(result.status, c.status) << c.target << " " << c.code;
        EXPECT_EQ(result.err.rfind(c.reason, 0), 0u) << result.err;
        EXPECT_EQ(LineCount(result.err), 1u) << result.err;
        EXPECT_EQ(result.out.rfind(c.printed, 0), 0u) << result.out;
    }
}

// 'LATE' is held by the server until its next request: a call that waits for it times out,
// one that does not wait is done at once, and the request did reach the server.
TEST(ToolCall, TimeoutAndNoReply)
{
    RelaySystem relay;
    relay.StartServer(kEcho);
    ToolResult waited = RunTool({"call", kEcho, "LATE", "--timeout", "0.2"});
    EXPECT_EQ(waited.status, 75);
    EXPECT_EQ(waited.err, "kivel call: no reply within 0.2 s\n");

    ToolChild monitor({"monitor", "--signature", kEcho, "--no-legend"}, {}, true);
    ASSERT_TRUE(Has(monitor.ReadLine(), "monitoring kiveld")); // on standard error without a legend
    ToolResult sent = RunTool({"call", "--no-reply", kEcho, "LATE", "tag:string=unwaited"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out, "");
    // The next request frees the held one: both are answered, in either order, as the daemon's
    // loops finish them. (The request whose caller gave up may be reported too, as it ends.)
    EXPECT_EQ(relay.Call(kEcho, BMessage('ECHO')).what, uint32('ECHR'));
    bool lateAnswered = false, echoAnswered = false;
    std::string lines;
    for (int i = 0; i < 3 && !(lateAnswered && echoAnswered); ++i) {
        std::string line = monitor.ReadLine();
        lateAnswered = lateAnswered || (Has(line, "'LATE'") && Has(line, "-> 'ECHR'"));
        echoAnswered = echoAnswered || (Has(line, "'ECHO'") && Has(line, "-> 'ECHR'"));
        lines += line + "\n";
    }
    EXPECT_TRUE(lateAnswered && echoAnswered) << lines;
}

// --- monitor

TEST(ToolMonitor, FiltersWhatItShows)
{
    RelaySystem relay;
    relay.StartServer(kEcho);
    ToolChild failed({"monitor", "--failed", "--json"}, {}, true);
    ToolChild remote({"monitor", "--node", "elsewhere", "--no-legend"}, {}, true);
    ToolChild echo({"monitor", "--signature", "*kivel-test-ECHO"}, {}, true);
    for (ToolChild* monitor : {&failed, &remote, &echo})
        ASSERT_TRUE(Has(monitor->ReadLine(), "monitoring kiveld"));
    EXPECT_EQ(echo.ReadLine().rfind("TIME ", 0), 0u); // the legend

    relay.Call(kEcho, BMessage('ECHO'));
    relay.Call(kNobody, BMessage('FACT'));
    relay.Call(kEcho, BMessage('ECHO'), "elsewhere");
    relay.Call(kEcho, BMessage('DROP'));

    std::string first = failed.ReadLine(), second = failed.ReadLine(), third = failed.ReadLine();
    EXPECT_TRUE(Has(first, "\"signature\":\"application/x-vnd.kivel-test-nobody\"")
                && Has(first, "\"outcome\":\"failed\"") && first.front() == '{' && first.back() == '}')
        << first;
    EXPECT_TRUE(Has(second, "\"node\":\"elsewhere\"") && Has(second, "\"outcome\":\"failed\"")) << second;
    EXPECT_TRUE(Has(third, "\"request\":\"DROP\"") && Has(third, "\"outcome\":\"dropped\"")) << third;

    std::string elsewhere = remote.ReadLine();
    EXPECT_TRUE(Has(elsewhere, " elsewhere ") && Has(elsewhere, "failed: ")) << elsewhere;

    std::string answered = echo.ReadLine(), unanswered = echo.ReadLine(), dropped = echo.ReadLine();
    EXPECT_TRUE(Has(answered, "localhost") && Has(answered, "-> 'ECHR'")) << answered;
    EXPECT_TRUE(Has(unanswered, "elsewhere")) << unanswered;
    EXPECT_TRUE(Has(dropped, "'DROP'") && Has(dropped, "dropped: no reply")) << dropped;
    for (const std::string& line : {answered, unanswered, dropped, elsewhere, first})
        EXPECT_EQ(line.find('\033'), std::string::npos) << "coloured on a pipe: " << line;

    // Nothing came through that the filters hold back: the next line of each is the end.
    EXPECT_EQ(relay.System().Stop(relay.Daemon(), SIGTERM), 0);
    EXPECT_EQ(failed.ReadLine(), "kivel monitor: the relay daemon stopped");
    EXPECT_EQ(remote.ReadLine(), "kivel monitor: the relay daemon stopped");
    EXPECT_EQ(echo.ReadLine(), "kivel monitor: the relay daemon stopped");
    EXPECT_EQ(failed.Wait(), 0);
}

// On a terminal failures stand out in colour, unless NO_COLOR says otherwise.
TEST(ToolMonitor, ColoursFailuresOnATerminal)
{
    RelaySystem relay;
    relay.StartServer(kEcho);
    ToolOptions terminal;
    terminal.terminal = true;
    terminal.environment = {"TERM=xterm", "NO_COLOR="};
    ToolOptions noColour = terminal;
    noColour.environment = {"TERM=xterm", "NO_COLOR=1"};
    ToolChild coloured({"monitor"}, terminal, true);
    ToolChild plain({"monitor"}, noColour, true);
    for (ToolChild* monitor : {&coloured, &plain}) {
        ASSERT_TRUE(Has(monitor->ReadLine(), "monitoring kiveld"));
        ASSERT_TRUE(Has(monitor->ReadLine(), "TIME"));
    }
    relay.Call(kEcho, BMessage('ECHO'));
    relay.Call(kNobody, BMessage('FACT'));

    std::string answered = coloured.ReadLine(), failed = coloured.ReadLine();
    EXPECT_EQ(answered.find('\033'), std::string::npos) << answered;
    EXPECT_EQ(failed.rfind("\033[1;31m", 0), 0u) << failed;
    EXPECT_TRUE(Has(failed, "failed: ")) << failed;
    for (int i = 0; i < 2; ++i) {
        std::string line = plain.ReadLine();
        EXPECT_FALSE(line.empty());
        EXPECT_EQ(line.find('\033'), std::string::npos) << line;
    }
}

// --- stop

TEST(ToolStop, AsksTheApplicationToQuitAndWaitsUntilItHas)
{
    RelaySystem relay;
    pid_t byName = relay.StartServer(kEcho);
    ToolResult stopped = RunTool({"stop", kEcho});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(stopped.err, "");
    // Gone from the roster by the time the tool returns, and it ended as asked (status 0).
    EXPECT_FALSE(be_roster->IsRunning(kEcho));
    EXPECT_EQ(relay.System().Wait(byName), 0);

    // By team, and every instance of a signature.
    pid_t byTeam = relay.StartServer(kEcho);
    EXPECT_EQ(RunTool({"stop", std::to_string(byTeam)}).status, 0);
    EXPECT_EQ(relay.System().Wait(byTeam), 0);
    pid_t one = relay.StartServer(kEcho);
    pid_t two = relay.System().Start(ServerProgram(), {kEcho});
    ASSERT_TRUE(WaitForTeam(relay.System().RuntimeDir(), two));
    EXPECT_EQ(RunTool({"stop", kEcho}).status, 0);
    EXPECT_EQ(relay.System().Wait(one), 0);
    EXPECT_EQ(relay.System().Wait(two), 0);

    // The daemon itself, as any application.
    EXPECT_EQ(RunTool({"stop", kivel::relay::kDaemonSignature}).status, 0);
    EXPECT_EQ(relay.System().Wait(relay.Daemon()), 0);
}

TEST(ToolStop, AnApplicationThatRefusesIsReported)
{
    IsolatedSystem system;
    std::string told = system.BootVolume() + "/stubborn.out";
    pid_t stubborn = system.Start(StubbornProgram(), {kStubborn}, told);
    ASSERT_EQ(be_roster->WaitForApp(kStubborn, 10000000), B_OK);
    ToolResult result = RunTool({"stop", kStubborn, "--timeout", "0.3"});
    EXPECT_EQ(result.status, 75);
    EXPECT_EQ(result.err, "kivel stop: " + std::string(kStubborn) + " (team " + std::to_string(stubborn)
                              + ") did not quit within 0.3 s; it may have refused (kill " + std::to_string(stubborn)
                              + " ends it)\n");
    // It was asked, and runs on.
    EXPECT_EQ(ReadFile(told), "refused\n");
    EXPECT_TRUE(be_roster->IsRunning(kStubborn));
}

// --- roster

TEST(ToolRoster, JsonAndNoLegend)
{
    RelaySystem relay;
    pid_t server = relay.StartServer(kEcho);
    ToolResult json = RunTool({"roster", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    std::string entry = "{\"team\":" + std::to_string(server) + ",\"signature\":\"" + kEcho
                        + "\",\"flags\":[\"multiple\"],\"flag_bits\":1,\"thread\":" + std::to_string(server)
                        + ",\"port\":";
    EXPECT_EQ(json.out.front(), '[');
    EXPECT_EQ(json.out.substr(json.out.size() - 2), "]\n");
    EXPECT_TRUE(Has(json.out, entry)) << json.out;
    EXPECT_TRUE(Has(json.out, "\"program\":\"" + ServerProgram() + "\"}")) << json.out;
    EXPECT_EQ(LineCount(json.out), 1u);

    ToolResult text = RunTool({"roster"});
    ToolResult bare = RunTool({"roster", "--no-legend"});
    ASSERT_EQ(bare.status, 0);
    EXPECT_TRUE(std::regex_search(text.out, std::regex("^ *TEAM +SIGNATURE +FLAGS +PROGRAM\n"))) << text.out;
    EXPECT_EQ(bare.out, text.out.substr(text.out.find('\n') + 1));
    EXPECT_TRUE(std::regex_search(bare.out, std::regex("(^|\n) *" + std::to_string(server) + " +" + kEcho
                                                       + " +multiple +" + ServerProgram() + "\n")))
        << bare.out;
}

// Times for programs are RFC 3339 in UTC; for people, local time with its offset.
TEST(ToolNodes, StartTimesAreRfc3339InUtc)
{
    RelaySystem relay;
    ToolResult json = RunTool({"nodes", "--json", "--window", "0.1"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(std::regex_search(json.out, std::regex("\"started\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:"
                                                       "[0-9]{2}\\.[0-9]{6}Z\",\"started_us\":[0-9]+,")))
        << json.out;
    ToolResult text = RunTool({"nodes", "--no-legend", "--window", "0.1"}, {{"TZ=UTC"}});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(std::regex_search(text.out, std::regex(" [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\+0000 ")))
        << text.out;
}

} // namespace
