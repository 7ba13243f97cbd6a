// Where a request for another node goes: only to a daemon of that node that runs (or can
// start) its server, to any node that runs it ("*"), or to the first of a list of nodes that
// takes it, moving on only while the request certainly reached no server.
#include <gtest/gtest.h>

#include <regex>

#include "NodesFixture.h"
#include "RelayProtocol.h"

namespace kivel::test {
namespace {

constexpr const char* kEcho = "application/x-vnd.kivel-test-node-echo";
constexpr const char* kHolder = "application/x-vnd.kivel-test-node-holder";
const std::vector<std::string> kHeartbeat = {"--nats-heartbeat", "0.25"};

std::vector<std::string> DaemonArguments(NatsServer& nats)
{
    std::vector<std::string> arguments = {"--nats", nats.Url()};
    arguments.insert(arguments.end(), kHeartbeat.begin(), kHeartbeat.end());
    return arguments;
}

// Calls from `from` until `inARow` calls in a row are answered with `reply` (at most
// `attempts` calls): a daemon takes requests for a server a moment after the server has
// registered, on each of its connections as NATS has its subscription there, and the calls of
// one client after another go out through the sending daemon's loops, each on its own lane.
bool Reaches(Node& from, const std::string& node, const char* signature, const char* code, const char* reply,
             int attempts = 200, int inARow = 1)
{
    int row = 0;
    for (int i = 0; i < attempts && row < inARow; ++i)
        row = Field(from.Client({"call", node, signature, code}).output, "reply") == reply ? row + 1 : 0;
    return row == inARow;
}

// The requests for `signature` that `node`'s own daemon delivered to its server, whatever
// node the sender named.
long Delivered(Node& node, const char* signature)
{
    Node::Result stats = node.Tool({"stats", "--json", "--signature", signature});
    long total = 0;
    static const std::regex kRequests("\"requests\":([0-9]+)");
    for (std::sregex_iterator it(stats.output.begin(), stats.output.end(), kRequests), end; it != end; ++it)
        total += std::stol((*it)[1]);
    return total;
}

// Two daemons answer for node b, a server under one of them: each request reaches that one,
// and a server started later under the other is reached there, without a poll.
TEST(NodePlacementTest, TwoDaemonsForOneNodeTakeOnlyWhatRunsUnderThem)
{
    NatsServer nats;
    Node a("a");
    Node first("b");
    Node second("b");
    a.StartDaemon(DaemonArguments(nats));
    first.StartDaemon(DaemonArguments(nats));
    second.StartDaemon(DaemonArguments(nats));
    first.StartServer(kEcho);
    ASSERT_TRUE(a.Hears("b")) << a.DaemonLog();
    ASSERT_TRUE(Reaches(a, "b", kEcho, "ECHO", "'ECHR'"));
    Node::Result load = a.Client({"load", "b", kEcho, "100"});
    EXPECT_EQ(Field(load.output, "answered"), "100") << load.output;

    second.StartServer(kHolder, TestBinDir() + "/node-server");
    ASSERT_TRUE(Reaches(a, "b", kHolder, "BIG_", "'BIGR'", 200, 16));
    for (int i = 0; i < 40; ++i) {
        std::string call = a.Client({"call", "b", kHolder, "BIG_", "bytes=4"}).output;
        ASSERT_EQ(Field(call, "reply"), "'BIGR'") << "call " << i << ": " << call;
    }
    EXPECT_EQ(Field(a.Client({"load", "b", kEcho, "40"}).output, "answered"), "40");

    // What runs under neither is answered as not there.
    std::string none = a.Client({"call", "b", "application/x-vnd.kivel-test-nobody", "ECHO"}).output;
    EXPECT_EQ(Field(none, "reply"), "'kver'") << none;
    EXPECT_EQ(Field(none, "status"), std::to_string(relay::kNoServerStatus)) << none;
    EXPECT_TRUE(Contains(Field(none, "reason"), "runs on node \"b\"")) << none;
}

class NodeChoiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (Node* node : {&fA, &fB, &fC})
            fDaemons.push_back(node->StartDaemon(DaemonArguments(fNats)));
        for (Node* node : {&fB, &fC}) {
            node->StartServer(kEcho);
            fHolders.push_back(node->StartWatched(TestBinDir() + "/node-server", {kHolder}));
        }
        ASSERT_TRUE(fA.Hears("b") && fA.Hears("c")) << fA.DaemonLog();
    }

    NatsServer fNats;
    Node fA{"a"};
    Node fB{"b"};
    Node fC{"c"};
    std::vector<pid_t> fDaemons;
    std::vector<std::unique_ptr<OutputLines>> fHolders; // b's, c's
};

// "*" reaches the nodes that run the server, spread over them; a list its nodes in order.
TEST_F(NodeChoiceTest, AnyNodeAndAListReachTheServersOfBAndC)
{
    ASSERT_TRUE(Reaches(fA, "*", kEcho, "ECHO", "'ECHR'"));
    Node::Result load = fA.Client({"load", "*", kEcho, "200"});
    EXPECT_EQ(Field(load.output, "answered"), "200") << load.output;
    EXPECT_GT(Delivered(fB, kEcho), 0) << fB.DaemonLog();
    EXPECT_GT(Delivered(fC, kEcho), 0) << fC.DaemonLog();

    struct Case {
        const char* nodes;
        size_t holder; // whose server has the request: b's 0, c's 1
    } cases[] = {{"c,b", 1}, {"b,c", 0}, {"nowhere,c", 1}, {"a,b", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nodes);
        Node::Running held = fA.Spawn(NodeClient(), {"call", c.nodes, kHolder, "HOLD"});
        EXPECT_EQ(fHolders[c.holder]->ReadLine(), "held");
    }
    // The tool names such nodes as a description file does.
    Node::Result call = fA.Tool({"call", std::string(kEcho) + "@c,b", "ECHO", "word:string=there"});
    EXPECT_EQ(call.status, 0) << call.output;
    EXPECT_TRUE(Contains(call.output, "there")) << call.output;
    EXPECT_EQ(fA.Tool({"call", std::string(kEcho) + "@*", "ECHO"}).status, 0);

    // Nobody runs it anywhere: the reply says it reached no server.
    std::string none = fA.Client({"call", "*", "application/x-vnd.kivel-test-nobody", "ECHO"}).output;
    EXPECT_EQ(Field(none, "reply"), "'kver'") << none;
    EXPECT_EQ(Field(none, "status"), std::to_string(relay::kNoServerStatus)) << none;
}

// c's daemon killed with requests open there: those end with the error reply, never sent to b
// as well; new ones reach b; c back takes its share again.
TEST_F(NodeChoiceTest, ANodeThatGoesLosesWhatItHadAndTheNextTakesTheRest)
{
    ASSERT_TRUE(Reaches(fA, "c,b", kHolder, "BIG_", "'BIGR'"));
    Node::Running held = fA.Spawn(NodeClient(), {"call", "c,b", kHolder, "HOLD"});
    ASSERT_EQ(fHolders[1]->ReadLine(), "held");
    fC.Processes().Kill(fDaemons[2]);
    std::string lost = fA.Finish(held).output;
    EXPECT_EQ(Field(lost, "reply"), "'kver'") << lost;
    EXPECT_EQ(Field(lost, "status"), std::to_string(relay::kNodeGoneStatus)) << lost;

    Node::Running moved = fA.Spawn(NodeClient(), {"call", "c,b", kHolder, "HOLD"});
    EXPECT_EQ(fHolders[0]->ReadLine(), "held");
    Node::Result load = fA.Client({"load", "*", kEcho, "50"});
    EXPECT_EQ(Field(load.output, "answered"), "50") << load.output;

    fDaemons[2] = fC.StartDaemon(DaemonArguments(fNats));
    ASSERT_TRUE(Reaches(fA, "c", kHolder, "BIG_", "'BIGR'"));
    Node::Running back = fA.Spawn(NodeClient(), {"call", "c,b", kHolder, "HOLD"});
    EXPECT_EQ(fHolders[1]->ReadLine(), "held");
    long before = Delivered(fC, kEcho);
    ASSERT_TRUE(Reaches(fA, "*", kEcho, "ECHO", "'ECHR'"));
    EXPECT_EQ(Field(fA.Client({"load", "*", kEcho, "200"}).output, "answered"), "200");
    EXPECT_GT(Delivered(fC, kEcho), before);
}

// "*" from a node that runs the server itself is served there, NATS or no NATS.
TEST_F(NodeChoiceTest, AnyNodeFromANodeThatRunsItStaysThere)
{
    fA.StartServer(kEcho);
    fNats.Kill();
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(Field(fA.Client({"call", "*", kEcho, "ECHO"}).output, "reply"), "'ECHR'") << i << fA.DaemonLog();
}

} // namespace
} // namespace kivel::test
