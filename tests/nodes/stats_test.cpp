// kivel stats, kivel top and kiveld --metrics across nodes: what the daemon of a node counted,
// asked from another node over NATS or scraped from each daemon, next to what the asking
// node's own daemon counted of the same requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <regex>
#include <sys/socket.h>
#include <sys/time.h>
#include <tuple>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "NodesFixture.h"
#include "RelayProtocol.h"
#include "Scraper.h"
#include "TopTerminal.h"

namespace kivel::test {
namespace {

using nlohmann::json;

constexpr const char* kEcho = "application/x-vnd.kivel-test-node-stats-echo";
constexpr const char* kNobody = "application/x-vnd.kivel-test-node-stats-nobody";
// Short, so that a row of kivel top --all-nodes fits its terminal's width.
constexpr const char* kTopEcho = "application/x-vnd.k-top";

// The row of `rows` counted by `daemon` for `signature` and 'ECHO'; null when there is none.
const json* RowFor(const json& rows, const std::string& daemon, const std::string& signature)
{
    for (const json& row : rows) {
        if (row["daemon"] == daemon && row["signature"] == signature && row["code"] == "ECHO")
            return &row;
    }
    return nullptr;
}

// The JSON a tool wrote: the first line that starts an array (the rest may be standard error).
json JsonOf(const std::string& output)
{
    size_t start = output.find('[');
    size_t end = output.find('\n', start);
    return json::parse(output.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

TEST(NodeStatsTest, ANodesDaemonIsAskedOverNats)
{
    NatsServer nats;
    Node a("a");
    Node b("b");
    for (Node* node : {&a, &b})
        node->StartDaemon({"--nats", nats.Url(), "--loops", "2"});
    ASSERT_TRUE(a.Hears("b") && b.Hears("a")) << a.DaemonLog() << b.DaemonLog();
    b.StartServer(kEcho);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(a.Tool({"call", std::string(kEcho) + "@b", "ECHO"}).status, 0);
    EXPECT_EQ(a.Tool({"call", std::string(kNobody) + "@b", "ECHO"}).status, 69);

    // What b's daemon delivered, asked from a; and what a's daemon sent there.
    for (auto [asked, daemon] : {std::pair{std::vector<std::string>{"stats", "--node", "B", "--json"}, "b"},
                                 std::pair{std::vector<std::string>{"stats", "--json"}, "a"}}) {
        Node::Result result = a.Tool(asked);
        ASSERT_EQ(result.status, 0) << result.output;
        json rows = JsonOf(result.output);
        const json* echo = RowFor(rows, daemon, kEcho);
        ASSERT_NE(echo, nullptr) << daemon << ": " << result.output;
        EXPECT_EQ((*echo)["node"], "b");
        EXPECT_EQ((*echo)["requests"], 3);
        EXPECT_EQ((*echo)["answers"], 3);
        EXPECT_EQ((*echo)["in_flight"], 0);
        const json* nobody = RowFor(rows, daemon, kNobody);
        ASSERT_NE(nobody, nullptr) << daemon << ": " << result.output;
        EXPECT_EQ((*nobody)["errors"], 1);
        ASSERT_EQ((*nobody)["errors_by_status"].size(), 1u);
        EXPECT_EQ((*nobody)["errors_by_status"][0]["status"], relay::kNoServerStatus);
    }

    // Every node at once, each row with the daemon that counted it.
    Node::Result all = b.Tool({"stats", "--all-nodes", "--signature", kEcho});
    ASSERT_EQ(all.status, 0) << all.output;
    EXPECT_TRUE(Contains(all.output, "DAEMON  NODE")) << all.output;
    EXPECT_TRUE(Contains(all.output, "\na       b     " + std::string(kEcho))) << all.output;
    EXPECT_TRUE(Contains(all.output, "\nb       b     " + std::string(kEcho))) << all.output;

    // A node nobody answers for.
    Node::Result none = a.Tool({"stats", "--node", "nowhere"});
    EXPECT_EQ(none.status, 69) << none.output;
    EXPECT_TRUE(Contains(none.output, "kivel stats: ")) << none.output;
}

// A kivel top on `node`'s terminal of its own.
TerminalTop::Start TopOn(Node& node)
{
    Environment settings = node.Settings();
    return {Tool(), {settings.begin(), settings.end()}, testkit::kPlacementSettings, false, 40};
}

TEST(NodeStatsTest, TopWithAllNodesShowsEveryDaemonsTraffic)
{
    NatsServer nats;
    Node a("a");
    Node b("b");
    for (Node* node : {&a, &b})
        node->StartDaemon({"--nats", nats.Url(), "--loops", "2"});
    ASSERT_TRUE(a.Hears("b") && b.Hears("a")) << a.DaemonLog() << b.DaemonLog();
    a.StartServer(kTopEcho);
    b.StartServer(kTopEcho);
    // Each node calls the other's server: each daemon counts what it sent and what it served.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(a.Tool({"call", std::string(kTopEcho) + "@b", "ECHO"}).status, 0);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(b.Tool({"call", std::string(kTopEcho) + "@a", "ECHO"}).status, 0);

    TerminalTop top({"--all-nodes", "--window", "0.3"}, TopOn(a));
    ASSERT_TRUE(top.WaitForFrame([](const std::string& frame) {
        return RequestsIn(frame, "a", "b", kTopEcho, "ECHO") == 3 && RequestsIn(frame, "b", "b", kTopEcho, "ECHO") == 3
               && RequestsIn(frame, "a", "a", kTopEcho, "ECHO") == 2
               && RequestsIn(frame, "b", "a", kTopEcho, "ECHO") == 2;
    })) << top.LastFrame();
    EXPECT_TRUE(std::regex_search(top.LastFrame(), std::regex("\nDAEMON +NODE +SIGNATURE +CODE +RATE/S ")))
        << top.LastFrame();
    // What comes while it watches, from the other node: b's own calls of its server are b's
    // alone; the one to a is counted by both.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(b.Tool({"call", kTopEcho, "ECHO"}).status, 0);
    ASSERT_EQ(b.Tool({"call", std::string(kTopEcho) + "@a", "ECHO"}).status, 0);
    ASSERT_TRUE(top.WaitForFrame([](const std::string& frame) {
        return RequestsIn(frame, "b", "b", kTopEcho, "ECHO") == 5 && RequestsIn(frame, "a", "a", kTopEcho, "ECHO") == 3
               && RequestsIn(frame, "b", "a", kTopEcho, "ECHO") == 3;
    })) << top.LastFrame();
    EXPECT_EQ(RequestsIn(top.LastFrame(), "a", "b", kTopEcho, "ECHO"), 3) << top.LastFrame();
    top.Type("q");
    EXPECT_EQ(top.End(), 0) << top.Errors();
    ExpectGivenBack(top);
}

// What a scraper on the loopback interface gets for GET /metrics: the status and the body.
std::pair<int, std::string> Scrape(int port)
{
    std::string response = testkit::HttpGet(port, "/metrics");
    return {testkit::HttpStatusOf(response), testkit::HttpBodyOf(response)};
}

TEST(NodeStatsTest, EachDaemonsMetricsCountWhatItRelayedForEitherNode)
{
    NatsServer nats;
    Node a("a");
    Node b("b");
    std::map<Node*, int> ports = {{&a, testkit::FreeLoopbackPort()}, {&b, testkit::FreeLoopbackPort()}};
    for (Node* node : {&a, &b})
        node->StartDaemon({"--nats", nats.Url(), "--loops", "2", "--metrics", std::to_string(ports[node])});
    ASSERT_TRUE(a.Hears("b") && b.Hears("a")) << a.DaemonLog() << b.DaemonLog();
    b.StartServer(kEcho);
    a.StartServer(kEcho);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(a.Tool({"call", std::string(kEcho) + "@b", "ECHO"}).status, 0);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(b.Tool({"call", kEcho, "ECHO"}).status, 0);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(b.Tool({"call", std::string(kEcho) + "@a", "ECHO"}).status, 0);
    EXPECT_EQ(a.Tool({"call", std::string(kNobody) + "@b", "ECHO"}).status, 69);

    // The requests for node "b" and for node "a" as each daemon counted them: a sent 3 to b
    // and served 2 for b; b served 3 for a and 4 of its own, and sent 2 to a.
    struct Expected {
        Node* daemon;
        long forB;
        long forA;
    };
    for (const Expected& e : {Expected{&a, 3, 2}, Expected{&b, 7, 2}}) {
        SCOPED_TRACE(e.daemon->Name());
        auto [status, body] = Scrape(ports[e.daemon]);
        ASSERT_EQ(status, 200) << body;
        auto line = [](const std::string& metric, const std::string& node, const std::string& signature,
                       const std::string& rest) {
            return metric + "{node=\"" + node + "\",signature=\"" + signature + "\",code=\"'ECHO'\"" + rest + "} ";
        };
        for (const auto& [node, count] : {std::pair<std::string, long>{"b", e.forB}, {"a", e.forA}}) {
            for (const std::string& counted :
                 {line("kivel_requests_total", node, kEcho, ""),
                  line("kivel_answers_total", node, kEcho, ",outcome=\"answered\""),
                  line("kivel_request_duration_seconds_count", node, kEcho, "")})
                EXPECT_TRUE(Contains(body, counted + std::to_string(count) + "\n")) << counted << "in\n" << body;
        }
        // The request for nobody on b failed there, and is counted by both under node b.
        EXPECT_TRUE(Contains(body, line("kivel_requests_total", "b", kNobody, "") + "1\n")) << body;
        EXPECT_TRUE(Contains(body, "kivel_nats_connected 1\n")) << body;
        std::optional<std::string> said = testkit::PromtoolSays(body, e.daemon->RuntimeDir());
        if (said)
            EXPECT_EQ(*said, "") << body;
        else
            ADD_FAILURE() << "promtool is not installed (Debian's prometheus package)";
    }

    // kivel stats --all-nodes tells the same, each row with the daemon that counted it.
    Node::Result all = a.Tool({"stats", "--all-nodes", "--json", "--signature", kEcho});
    ASSERT_EQ(all.status, 0) << all.output;
    json rows = JsonOf(all.output);
    for (const auto& [daemon, node, count] : {std::tuple<std::string, std::string, long>{"a", "b", 3},
                                              {"a", "a", 2},
                                              {"b", "b", 7},
                                              {"b", "a", 2}}) {
        auto row = std::find_if(rows.begin(), rows.end(),
                                [&](const json& r) { return r["daemon"] == daemon && r["node"] == node; });
        ASSERT_NE(row, rows.end()) << daemon << " " << node << ": " << all.output;
        EXPECT_EQ((*row)["requests"], count) << daemon << " " << node;
        EXPECT_EQ((*row)["answers"], count) << daemon << " " << node;
    }
    EXPECT_EQ(rows.size(), 4u) << all.output;
}

} // namespace
} // namespace kivel::test
