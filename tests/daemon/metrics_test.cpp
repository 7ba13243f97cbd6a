// kiveld --metrics: what a scraper reads after known traffic, what promtool makes of it, the
// paths and methods refused, a scraper that holds connections and sends nothing, and the
// option's values.
#include <gtest/gtest.h>

#include "Scraper.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include <Message.h>

#include "Child.h"
#include "RelayFixture.h"

namespace {

using namespace kivel::test;

constexpr const char* kEcho = "application/x-vnd.kivel-test-echo";
// Nobody serves it; the quote and the backslash must come out escaped.
constexpr const char* kQuoted = "application/x-vnd.kivel-test-\"odd\\one";

using kivel::testkit::HttpBodyOf;
using kivel::testkit::HttpExchange;
using kivel::testkit::HttpGet;
using kivel::testkit::HttpStatusOf;
using kivel::testkit::PromtoolSays;

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The daemon's node as the metrics name it: that of the first key counted.
std::string NodeOf(const std::string& body)
{
    const std::string start = "kivel_requests_total{node=\"";
    size_t at = body.find(start);
    if (at == std::string::npos)
        return "";
    at += start.size();
    return body.substr(at, body.find('"', at) - at);
}

struct MetricsRelay {
    int port = kivel::testkit::FreeLoopbackPort();
    RelaySystem relay{{"--metrics", std::to_string(port), "--loops", "2"}};
};

TEST(Metrics, CountTheTrafficSentAndPassPromtool)
{
    MetricsRelay m;
    EXPECT_TRUE(Has(m.relay.Log(), "serves the metrics at http://127.0.0.1:" + std::to_string(m.port) + "/metrics"))
        << m.relay.Log();
    m.relay.StartServer(kEcho);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(m.relay.Call(kEcho, BMessage('ECHO')).what, 'ECHR');
    for (int i = 0; i < 3; ++i)
        m.relay.Call(kQuoted, BMessage('FACT'));

    std::string response = HttpGet(m.port, "/metrics");
    ASSERT_EQ(HttpStatusOf(response), 200) << response;
    EXPECT_TRUE(Has(response, "Content-Type: text/plain; version=0.0.4")) << response;
    std::string body = HttpBodyOf(response);
    const std::string node = NodeOf(body);
    const std::string echo = "node=\"" + node + "\",signature=\"" + std::string(kEcho) + "\",code=\"'ECHO'\"";
    const std::string quoted = "signature=\"application/x-vnd.kivel-test-\\\"odd\\\\one\",code=\"'FACT'\"";
    for (const std::string& line :
         {"kivel_requests_total{" + echo + "} 7\n", "kivel_answers_total{" + echo + ",outcome=\"answered\"} 7\n",
          "kivel_request_duration_seconds_bucket{" + echo + ",le=\"+Inf\"} 7\n",
          "kivel_request_duration_seconds_count{" + echo + "} 7\n", "kivel_requests_in_flight{" + echo + "} 0\n",
          quoted + "} 3\n", std::string("kivel_open_requests 0\n"), std::string("kivel_stats_enabled 1\n"),
          std::string("kivel_nats_connected 0\n")})
        EXPECT_TRUE(Has(body, line)) << line << " in\n" << body;
    EXPECT_TRUE(Has(body, "kivel_errors_total{node=\"" + node + "\"," + quoted + ",status=")) << body;
    EXPECT_FALSE(Has(body, "kivel_connections 0\n")) << body; // the test's own connection, at least

    std::optional<std::string> said = PromtoolSays(body, m.relay.System().BootVolume());
    if (!said)
        GTEST_SKIP() << "promtool is not installed (Debian's prometheus package): the format is not checked";
    EXPECT_EQ(*said, "") << body;
}

TEST(Metrics, OnlyGetOfTheMetricsPathIsServed)
{
    MetricsRelay m;
    struct Case {
        const char* method;
        const char* path;
        int status;
    };
    const Case cases[] = {
        {"GET", "/metrics", 200}, {"HEAD", "/metrics", 200}, {"GET", "/", 404},         {"GET", "/metrics/x", 404},
        {"GET", "/../etc/passwd", 404}, {"POST", "/metrics", 405}, {"DELETE", "/metrics", 405},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HttpStatusOf(HttpGet(m.port, c.path, c.method)), c.status) << c.method << " " << c.path;
    // A request larger than a scrape is refused, and its body never read.
    EXPECT_EQ(HttpStatusOf(HttpGet(m.port, "/metrics?" + std::string(9000, 'x'))), 414);
    EXPECT_EQ(HttpStatusOf(HttpExchange(m.port, "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n")),
              405);
}

TEST(Metrics, AScraperThatSendsNothingIsCutOffAndHoldsUpNoRequest)
{
    MetricsRelay m;
    m.relay.StartServer(kEcho);
    std::vector<int> idle;
    for (int i = 0; i < 10; ++i) {
        int fd = kivel::testkit::ConnectLoopback(m.port);
        if (fd >= 0)
            idle.push_back(fd);
    }
    // The relay answers meanwhile.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(m.relay.Call(kEcho, BMessage('ECHO')).what, 'ECHR');
    // Those the server took are closed once they have waited their time; the others then
    // take their turn, and are closed as well.
    size_t closed = 0;
    for (int fd : idle) {
        char byte;
        if (::read(fd, &byte, 1) == 0)
            ++closed;
        ::close(fd);
    }
    EXPECT_EQ(closed, idle.size());
    // And a scrape is served again.
    std::string body = HttpBodyOf(HttpGet(m.port, "/metrics"));
    EXPECT_TRUE(Has(body, "kivel_requests_total{node=\"" + NodeOf(body) + "\",signature=\"" + std::string(kEcho)
                              + "\",code=\"'ECHO'\"} 5\n"))
        << body;
}

TEST(Metrics, TheOptionTakesAPortOrAnAddressAndRefusesTheRest)
{
    struct Case {
        std::string value;
        int status; // -1: the daemon starts
        const char* said;
    };
    int port = kivel::testkit::FreeLoopbackPort();
    const Case cases[] = {
        {std::to_string(port), -1, "at http://127.0.0.1:"},
        {"127.0.0.1:" + std::to_string(port), -1, "at http://127.0.0.1:"},
        {"[::1]:" + std::to_string(port), -1, "at http://[::1]:"},
        {"0", 64, "not a port"},
        {"65536", 64, "not a port"},
        {"nine", 64, "not a port"},
        {"localhost:9101", 64, "not an IPv4 address"},
        {"127.0.0.1:", 64, "not a port"},
        {"[::1]9101", 64, "[IPV6]:PORT"},
        {"::1:9101", 64, "not an IPv4 address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        if (c.status < 0) {
            RelaySystem relay({"--metrics", c.value});
            EXPECT_TRUE(Has(relay.Log(), c.said)) << relay.Log();
            continue;
        }
        IsolatedSystem system;
        std::string output = system.BootVolume() + "/out.txt";
        pid_t daemon = system.Start(DaemonProgram(), {"--metrics", c.value}, output);
        EXPECT_EQ(system.Wait(daemon), c.status);
        EXPECT_TRUE(Has(ReadFile(output), c.said)) << ReadFile(output);
    }
}

// The key in a configuration file, read as the option is; a bad value there is the file's fault.
TEST(Metrics, TheKeyInAFileIsTakenAndCheckedAsTheOption)
{
    int port = kivel::testkit::FreeLoopbackPort();
    struct Case {
        std::string text;
        int status; // -1: the daemon starts
        std::string said;
    };
    const Case cases[] = {
        {"metrics = \"127.0.0.1:" + std::to_string(port) + "\"\n", -1,
         "at http://127.0.0.1:" + std::to_string(port) + "/metrics"},
        {"metrics = \"nine\"\n", 78, "not a port"},
        {"metrics = \"localhost:80\"\n", 78, "not an IPv4 address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        IsolatedSystem system;
        std::string file = system.BootVolume() + "/kiveld.conf";
        std::ofstream(file) << c.text;
        std::string output = system.BootVolume() + "/out.txt";
        if (c.status < 0) {
            pid_t daemon = system.StartDaemon(DaemonProgram(), {"--config", file}, output);
            // Registered, it listens already.
            EXPECT_EQ(HttpStatusOf(HttpGet(port, "/metrics")), 200);
            // The log is written on a thread of its own: the line may come a little later.
            for (int i = 0; i < 500 && !Has(ReadFile(output), "started (node"); ++i)
                ::usleep(10000);
            EXPECT_TRUE(Has(ReadFile(output), c.said)) << ReadFile(output);
            ::kill(daemon, SIGTERM);
            EXPECT_EQ(system.Wait(daemon), 0) << ReadFile(output);
            continue;
        }
        pid_t daemon = system.Start(DaemonProgram(), {"--config", file}, output);
        EXPECT_EQ(system.Wait(daemon), c.status);
        EXPECT_TRUE(Has(ReadFile(output), c.said)) << ReadFile(output);
    }
}

// The port is taken before the daemon knows whether one runs already: one that does keeps it,
// and the second leaves it be as it would without --metrics, successfully.
TEST(Metrics, ASecondDaemonOnTheSamePortLeavesTheFirstBe)
{
    MetricsRelay m;
    std::string output = m.relay.System().BootVolume() + "/second.txt";
    pid_t second = m.relay.System().Start(DaemonProgram(), {"--metrics", std::to_string(m.port)}, output);
    EXPECT_EQ(m.relay.System().Wait(second), 0) << ReadFile(output);
    EXPECT_TRUE(Has(ReadFile(output), "already running")) << ReadFile(output);
    EXPECT_FALSE(Has(ReadFile(output), "cannot serve the metrics")) << ReadFile(output);
    EXPECT_EQ(HttpStatusOf(HttpGet(m.port, "/metrics")), 200);
}

TEST(Metrics, APortInUseStopsTheDaemonAtTheStart)
{
    int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t size = sizeof address;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size);
    std::string port = std::to_string(ntohs(address.sin_port));

    IsolatedSystem system;
    std::string output = system.BootVolume() + "/out.txt";
    pid_t daemon = system.Start(DaemonProgram(), {"--metrics", port}, output);
    EXPECT_EQ(system.Wait(daemon), 69);
    EXPECT_TRUE(Has(ReadFile(output), "cannot serve the metrics on 127.0.0.1:" + port + ": Address already in use"))
        << ReadFile(output);
    ::close(taken);
}

} // namespace
