// What the tools say of the nodes: a node's roster is that of every daemon serving it, every
// node's roster comes at once, and each daemon says which signatures it serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "NodesFixture.h"
#include "RelayProtocol.h"

namespace kivel::test {
namespace {

constexpr const char* kEcho = "application/x-vnd.kivel-test-node-echo";
constexpr const char* kOther = "application/x-vnd.kivel-test-node-other";
constexpr const char* kDemoServer = "application/x-vnd.hdw-KVSV";

using Json = nlohmann::json;

// The JSON array a tool printed (its first line that starts one).
Json Listing(const Node::Result& result)
{
    size_t at = result.output.rfind('[', 0) == 0 ? 0 : result.output.find("\n[");
    if (at == std::string::npos)
        return nullptr;
    if (result.output[at] == '\n')
        ++at;
    return Json::parse(result.output.substr(at, result.output.find('\n', at) - at), nullptr, false);
}

// The object of `listing` whose `key` is `value`; null when there is none.
Json Entry(const Json& listing, const char* key, const Json& value)
{
    if (!listing.is_array())
        return nullptr;
    for (const Json& entry : listing) {
        if (entry.is_object() && entry.contains(key) && entry[key] == value)
            return entry;
    }
    return nullptr;
}

// The line of a listing whose first column is `team`; empty when there is none.
std::string RowOf(const std::string& text, pid_t team)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string row = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (row.find_first_not_of(' ') != std::string::npos
            && row.substr(row.find_first_not_of(' ')).rfind(std::to_string(team) + " ", 0) == 0)
            return row;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return "";
}

// Node a, and node b served by two daemons (the second one calls it "B": the same node), each
// with a server of its own; the second can also start the demonstration's server.
class NodeDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_symlink(BinDir() + "/KVSV", fLaunch.Path() + "/KVSV");
        // Two programs of one signature: it is served once.
        std::filesystem::create_symlink(BinDir() + "/KVSV", fLaunch.Path() + "/KVSV-copy");
        // A folder with kiveld in it, as the build's own is: the daemon is no server to start.
        std::filesystem::create_symlink(Daemon(), fLaunch.Path() + "/kiveld");
        fA.StartDaemon({"--nats", fNats.Url()});
        fFirstDaemon = fFirst.StartDaemon({"--nats", fNats.Url()});
        fSecondDaemon = fSecond.StartDaemon({"--nats", fNats.Url(), "--launch", fLaunch.Path()});
        fFirstServer = fFirst.StartServer(kEcho);
        fSecondServer = fSecond.StartServer(kOther);
        // Both of b's daemons are heard before anything is asked of b.
        bool heard = false;
        for (int i = 0; i < 100 && !heard; ++i) {
            Json nodes = Listing(fA.Tool({"nodes", "--json", "--window", "0.2"}));
            heard = !Entry(nodes, "team", fFirstDaemon).is_null() && !Entry(nodes, "team", fSecondDaemon).is_null();
        }
        ASSERT_TRUE(heard) << fA.DaemonLog();
    }

    NatsServer fNats;
    TempDir fLaunch{"kivel-launch"};
    Node fA{"a"};
    Node fFirst{"b"};
    Node fSecond{"B"};
    pid_t fFirstDaemon = -1;
    pid_t fSecondDaemon = -1;
    pid_t fFirstServer = -1;
    pid_t fSecondServer = -1;
};

TEST_F(NodeDirectoryTest, ANodesRosterHoldsTheApplicationsOfAllItsDaemons)
{
    // Asked from another node, and from node b itself, whose own daemon is one of the two.
    for (Node* asking : {&fA, &fFirst, &fSecond}) {
        for (const char* name : {"b", asking == &fA ? "B" : "localhost"}) {
            Node::Result json = asking->Tool({"roster", "--node", name, "--json"});
            ASSERT_EQ(json.status, 0) << json.output;
            Json roster = Listing(json);
            Json echo = Entry(roster, "team", fFirstServer);
            Json other = Entry(roster, "team", fSecondServer);
            ASSERT_FALSE(echo.is_null()) << asking->Name() << " asking for " << name << ": " << json.output;
            ASSERT_FALSE(other.is_null()) << asking->Name() << " asking for " << name << ": " << json.output;
            EXPECT_EQ(echo["signature"], kEcho);
            EXPECT_EQ(echo["node"], "b");
            EXPECT_EQ(echo["daemon_team"], fFirstDaemon);
            EXPECT_EQ(other["signature"], kOther);
            EXPECT_EQ(other["node"], "B");
            EXPECT_EQ(other["daemon_team"], fSecondDaemon);
            // Each daemon is in its own roster, and no application of node a is in b's.
            EXPECT_FALSE(Entry(roster, "team", fFirstDaemon).is_null()) << json.output;
            EXPECT_FALSE(Entry(roster, "team", fSecondDaemon).is_null()) << json.output;
            for (const Json& app : roster)
                EXPECT_NE(app["node"], "a") << json.output;
        }
    }
    // For people, the daemon's team beside each application.
    Node::Result text = fA.Tool({"roster", "--node", "b"});
    ASSERT_EQ(text.status, 0) << text.output;
    EXPECT_EQ(text.output.substr(0, text.output.find('\n')).find("NODE"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("DAEMON"), std::string::npos) << text.output;
    for (auto [server, daemon] : {std::pair{fFirstServer, fFirstDaemon}, {fSecondServer, fSecondDaemon}}) {
        std::string row = RowOf(text.output, server);
        EXPECT_TRUE(Contains(row, "  " + std::to_string(daemon) + "  ")) << server << " under " << daemon << ":\n"
                                                                           << text.output;
    }

    Node::Result nowhere = fA.Tool({"roster", "--node", "nowhere"});
    EXPECT_EQ(nowhere.status, 69);
    EXPECT_TRUE(Contains(nowhere.output, "no relay daemon answers for node \"nowhere\"")) << nowhere.output;
    Node::Result list = fA.Tool({"roster", "--node", "b,c"});
    EXPECT_EQ(list.status, 64);
    EXPECT_EQ(list.output, "kivel roster: --node \"b,c\": a node name holds no '.', '*', '>', ',', white space or "
                           "control characters\n");
}

TEST_F(NodeDirectoryTest, AllNodesRostersComeAtOnceWithTheirNodes)
{
    Node::Result json = fA.Tool({"roster", "--all-nodes", "--json"});
    ASSERT_EQ(json.status, 0) << json.output;
    Json roster = Listing(json);
    Json echo = Entry(roster, "team", fFirstServer);
    Json other = Entry(roster, "team", fSecondServer);
    ASSERT_FALSE(echo.is_null()) << json.output;
    ASSERT_FALSE(other.is_null()) << json.output;
    EXPECT_EQ(echo["node"], "b");
    EXPECT_EQ(echo["daemon_team"], fFirstDaemon);
    EXPECT_EQ(other["node"], "B");
    EXPECT_EQ(other["daemon_team"], fSecondDaemon);
    // Every daemon is there, under itself: node a's, which was asked, too.
    std::map<std::string, int> daemons;
    for (const Json& app : roster) {
        if (app["signature"] == relay::kDaemonSignature) {
            ++daemons[app["node"].get<std::string>()];
            EXPECT_EQ(app["team"], app["daemon_team"]) << json.output;
        }
    }
    EXPECT_EQ(daemons, (std::map<std::string, int>{{"B", 1}, {"a", 1}, {"b", 1}})) << json.output;

    Node::Result text = fA.Tool({"roster", "--all-nodes"});
    ASSERT_EQ(text.status, 0) << text.output;
    std::string legend = text.output.substr(0, text.output.find('\n'));
    EXPECT_EQ(legend.find("NODE"), 0u) << text.output;
    EXPECT_NE(legend.find("DAEMON"), std::string::npos) << text.output;
    EXPECT_TRUE(Contains(text.output, "\na ")) << text.output;
    EXPECT_TRUE(Contains(text.output, "\nB ")) << text.output;

    Node::Result both = fA.Tool({"roster", "--all-nodes", "--node", "b"});
    EXPECT_EQ(both.status, 64) << both.output;
}

TEST_F(NodeDirectoryTest, NodesListTheSignaturesEachDaemonServes)
{
    Node::Result json = fA.Tool({"nodes", "--json"});
    ASSERT_EQ(json.status, 0) << json.output;
    Json nodes = Listing(json);
    Json first = Entry(nodes, "team", fFirstDaemon);
    Json second = Entry(nodes, "team", fSecondDaemon);
    ASSERT_FALSE(first.is_null()) << json.output;
    ASSERT_FALSE(second.is_null()) << json.output;
    auto has = [](const Json& list, const char* signature) {
        return list.is_array() && std::find(list.begin(), list.end(), Json(signature)) != list.end();
    };
    EXPECT_TRUE(has(first["signatures"], kEcho)) << json.output;
    EXPECT_TRUE(has(first["signatures"], relay::kDaemonSignature)) << json.output;
    EXPECT_FALSE(has(first["signatures"], kOther)) << json.output;
    EXPECT_EQ(first["launchable"], Json::array()) << json.output;
    EXPECT_TRUE(has(second["signatures"], kOther)) << json.output;
    EXPECT_FALSE(has(second["signatures"], kEcho)) << json.output;
    EXPECT_EQ(second["launchable"], Json::array({kDemoServer})) << json.output;
    Json a = Entry(nodes, "node", "a");
    EXPECT_FALSE(has(a["signatures"], kEcho)) << json.output;

    Node::Result text = fA.Tool({"nodes"});
    ASSERT_EQ(text.status, 0) << text.output;
    EXPECT_TRUE(Contains(text.output, "SIGNATURES")) << text.output;
    EXPECT_TRUE(Contains(text.output, kEcho)) << text.output;
    EXPECT_TRUE(Contains(text.output, kOther)) << text.output;
    EXPECT_TRUE(Contains(text.output, std::string(" (can start ") + kDemoServer + ")")) << text.output;
}

} // namespace
} // namespace kivel::test
