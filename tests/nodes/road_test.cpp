// The road across nodes: clients on one node reach servers on another through their daemons
// and one nats-server, and the tools see the other nodes.
#include <gtest/gtest.h>

#include "NodesFixture.h"
#include "RelayProtocol.h"

namespace kivel::test {
namespace {

constexpr const char* kEcho = "application/x-vnd.kivel-test-node-echo";
constexpr const char* kDemoServer = "application/x-vnd.hdw-KVSV";

// Three nodes on one nats-server, each daemon with `--loops` as the parameter says.
class NodesTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        for (Node* node : {&fA, &fB, &fC})
            node->StartDaemon({"--nats", fNats.Url(), "--loops", std::to_string(GetParam())});
        ASSERT_TRUE(fA.Hears("b") && fA.Hears("c") && fC.Hears("b")) << fA.DaemonLog();
    }

    NatsServer fNats;
    Node fA{"a"};
    Node fB{"b"};
    Node fC{"c"};
};

TEST_P(NodesTest, KvclOnOneNodeReachesKvsvOnAnother)
{
    fB.StartServer(kDemoServer, BinDir() + "/KVSV", {"--"});
    // The description file names the node in capitals: names compare regardless of case.
    fA.AddDemoService("B");
    Node::Result client = fA.Run(BinDir() + "/KVCL", {});
    EXPECT_EQ(client.status, 0);
    EXPECT_TRUE(Contains(client.output, "Got result == 9.33262e+157, 100 times.")) << client.output;

    Node::Result call = fC.Tool({"call", std::string(kDemoServer) + "@b", "FACT", "FactorialArg:int32=5"});
    EXPECT_EQ(call.status, 0) << call.output;
    EXPECT_TRUE(Contains(call.output, "120")) << call.output;
}

// A third of the clients run on the server's own node: b's loops relay their requests frame to
// frame while b's NATS readers hand the others' to the same loops.
TEST_P(NodesTest, SeveralClientsAtOnceKeepTheirAnswersApart)
{
    fB.StartServer(kEcho);
    constexpr int kClients = 9;
    constexpr int kRequests = 150;
    std::vector<std::pair<Node*, Node::Running>> clients;
    for (int i = 0; i < kClients; ++i) {
        Node& from = i % 3 == 0 ? fA : i % 3 == 1 ? fC : fB;
        clients.emplace_back(&from, from.Spawn(NodeClient(), {"load", "b", kEcho, std::to_string(kRequests)}));
    }
    for (auto& [node, running] : clients) {
        Node::Result result = node->Finish(running);
        EXPECT_EQ(Field(result.output, "answered"), std::to_string(kRequests)) << result.output;
        EXPECT_EQ(Field(result.output, "mismatched"), "0") << result.output;
    }
}

// A client's requests to another node may travel over several connections to NATS and be
// delivered by several loops on each side: one client's stream must come back as it went.
// The stream begins once b takes requests for the server on its subjects: those sent before
// may go a road of their own (nobody at the signature's subject, then the node's plain
// subject), and the later ones overtake them.
TEST_P(NodesTest, AClientsRequestsToAnotherNodeKeepTheirOrder)
{
    fB.StartServer(kEcho);
    const std::string serving = std::string("takes requests from other nodes for ") + kEcho;
    for (bigtime_t end = system_time() + 20000000; !Contains(fB.DaemonLog(), serving) && system_time() < end;)
        snooze(20000);
    ASSERT_TRUE(Contains(fB.DaemonLog(), serving)) << fB.DaemonLog();
    constexpr int kRequests = 400;
    Node::Result result = fA.Finish(fA.Spawn(NodeClient(), {"stream", "b", kEcho, std::to_string(kRequests)}));
    EXPECT_EQ(Field(result.output, "answered"), std::to_string(kRequests)) << result.output;
    EXPECT_EQ(Field(result.output, "inorder"), std::to_string(kRequests))
        << result.output << "a:\n" << fA.DaemonLog() << "b:\n" << fB.DaemonLog();
}

TEST_P(NodesTest, ToolsListTheNodesAndAnotherNodesApplications)
{
    pid_t server = fB.StartServer(kEcho);
    Node::Result nodes = fA.Tool({"nodes"});
    EXPECT_EQ(nodes.status, 0) << nodes.output;
    for (const char* line : {"\na ", "\nb ", "\nc "})
        EXPECT_TRUE(Contains(nodes.output, line)) << nodes.output;
    EXPECT_TRUE(Contains(nodes.output, KIVEL_VERSION)) << nodes.output;
    Node::Result json = fA.Tool({"nodes", "--json"});
    EXPECT_EQ(json.status, 0) << json.output;
    for (const char* member : {"{\"node\":\"a\",", "{\"node\":\"b\",", "{\"node\":\"c\","})
        EXPECT_TRUE(Contains(json.output, member)) << json.output;
    EXPECT_FALSE(Contains(fA.Tool({"nodes", "--no-legend"}).output, "NODE")) << "the legend stays out";

    Node::Result roster = fA.Tool({"roster", "--node", "B"});
    EXPECT_EQ(roster.status, 0) << roster.output;
    EXPECT_TRUE(Contains(roster.output, std::to_string(server) + " ")) << roster.output;
    EXPECT_TRUE(Contains(roster.output, kEcho)) << roster.output;

    Node::Result nowhere = fA.Tool({"roster", "--node", "nowhere"});
    EXPECT_NE(nowhere.status, 0);
    EXPECT_TRUE(Contains(nowhere.output, "no relay daemon answers for node \"nowhere\"")) << nowhere.output;
}

// Each daemon tells its monitors of the request: the sender with the round trip it saw, the
// server's daemon with the node the request came from.
TEST_P(NodesTest, MonitorsOnBothNodesSeeTheRemoteRequest)
{
    fB.StartServer(kEcho);
    auto sending = fA.StartWatched(TestBinDir() + "/node-monitor", {});
    auto serving = fB.StartWatched(TestBinDir() + "/node-monitor", {});
    ASSERT_EQ(sending->ReadLine(), "ready");
    ASSERT_EQ(serving->ReadLine(), "ready");
    Node::Result call = fA.Client({"call", "b", kEcho, "ECHO"});
    ASSERT_EQ(Field(call.output, "reply"), "'ECHR'") << call.output;

    std::string sent = sending->ReadLine();
    EXPECT_EQ(Field(sent, "node"), "b") << sent;
    EXPECT_EQ(Field(sent, "from"), "") << sent;
    EXPECT_EQ(Field(sent, "status"), "0") << sent;
    EXPECT_GT(std::stoll(Field(sent, "elapsed")), 0) << sent;
    std::string served = serving->ReadLine();
    EXPECT_EQ(Field(served, "node"), "b") << served;
    EXPECT_EQ(Field(served, "from"), "a") << served;
    EXPECT_EQ(Field(served, "status"), "0") << served;
}

// With --body, each node's monitor shows the request and the answer: the sender's as its
// client sent it and as the other node answered, the server's as it came over NATS.
TEST_P(NodesTest, MonitorsOnBothNodesShowTheRemoteRequestsContents)
{
    fB.StartServer(kEcho);
    auto sending = fA.StartWatched(Tool(), {"monitor", "--body"});
    auto serving = fB.StartWatched(Tool(), {"monitor", "--body"});
    for (OutputLines* monitor : {sending.get(), serving.get()}) {
        ASSERT_TRUE(Contains(monitor->ReadLine(), "monitoring kiveld")); // once subscribed
        ASSERT_TRUE(Contains(monitor->ReadLine(), "TIME"));
    }
    ASSERT_TRUE(fA.Hears("b"));
    Node::Result call = fA.Tool({"call", std::string(kEcho) + "@b", "ECHO", "word:string=far-away"});
    ASSERT_EQ(call.status, 0) << call.output;
    const std::string field = "        word 'CSTR' = string(\"far-away\")\n    }\n";
    for (OutputLines* monitor : {sending.get(), serving.get()}) {
        std::string lines;
        for (int i = 0; i < 7; ++i)
            lines += monitor->ReadLine() + "\n";
        EXPECT_TRUE(Contains(lines, "'ECHO'") && Contains(lines, "-> 'ECHR'")) << lines;
        EXPECT_TRUE(Contains(lines, "\n    request: BMessage('ECHO' 0x4543484f) {\n" + field)) << lines;
        EXPECT_TRUE(Contains(lines, "\n    answer: BMessage('ECHR' 0x45434852) {\n" + field)) << lines;
    }
}

// A daemon of an older version answers on the reply subject it was given, and asks for its
// answers there: both still find their way to and from a daemon of today.
TEST(NodeVersionsTest, ADaemonOfAnOlderVersionAnswersAndIsAnswered)
{
    NatsServer nats;
    Node a("a");
    Node b("b");
    a.StartDaemon({"--nats", nats.Url()});
    b.StartDaemon({"--nats", nats.Url()});
    b.StartServer(kEcho);
    const std::string olderPeer = TestBinDir() + "/node-older-peer";
    auto serving = a.StartWatched(olderPeer, {"serve", nats.Url(), "old"});
    ASSERT_EQ(serving->ReadLine(), "ready");

    Node::Result load = a.Client({"load", "old", kEcho, "20"});
    EXPECT_EQ(Field(load.output, "answered"), "20") << load.output << a.DaemonLog();

    ASSERT_TRUE(a.Hears("b")) << a.DaemonLog();
    Node::Result asked = a.Run(olderPeer, {"ask", nats.Url(), "b", kEcho});
    EXPECT_EQ(Field(asked.output, "reply"), "'ECHR'") << asked.output << b.DaemonLog();
    EXPECT_EQ(Field(asked.output, "serial"), "7") << asked.output;
}

INSTANTIATE_TEST_SUITE_P(Loops, NodesTest, ::testing::Values(0, 2),
                         [](const auto& info) { return info.param == 0 ? "ApplicationThread" : "TwoLoops"; });

} // namespace
} // namespace kivel::test
