// kivel stats across nodes: what the daemon of a node counted, asked from another node over
// NATS, next to what the asking node's own daemon counted of the same requests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "NodesFixture.h"
#include "RelayProtocol.h"

namespace kivel::test {
namespace {

using nlohmann::json;

constexpr const char* kEcho = "application/x-vnd.kivel-test-node-stats-echo";
constexpr const char* kNobody = "application/x-vnd.kivel-test-node-stats-nobody";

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

} // namespace
} // namespace kivel::test
