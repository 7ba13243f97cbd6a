// Traffic goes on when a part goes: a second daemon for the same node takes over from one that
// is killed, and a cluster of three nats-servers carries on without the one that dies.
#include <gtest/gtest.h>

#include "NodesFixture.h"
#include "RelayProtocol.h"

namespace kivel::test {
namespace {

constexpr const char* kEcho = "application/x-vnd.kivel-test-node-echo";

// Requests from `from` to `node` until one is answered by its server (at most `attempts`).
bool Reaches(Node& from, const std::string& node, int attempts = 200)
{
    for (int i = 0; i < attempts; ++i) {
        if (Field(from.Client({"call", node, kEcho, "ECHO"}).output, "reply") == "'ECHR'")
            return true;
    }
    return false;
}

TEST(NodeTakeoverTest, AStandbyDaemonForTheSameNodeTakesOver)
{
    NatsServer nats;
    Node a("a");
    Node first("b");
    Node standby("b");
    a.StartDaemon({"--nats", nats.Url()});
    pid_t firstDaemon = first.StartDaemon({"--nats", nats.Url(), "--nats-heartbeat", "0.25"});
    standby.StartDaemon({"--nats", nats.Url(), "--nats-heartbeat", "0.25"});
    first.StartServer(kEcho);
    pid_t standbyServer = standby.StartServer(kEcho);
    ASSERT_TRUE(a.Hears("b")) << a.DaemonLog();
    EXPECT_EQ(Field(a.Client({"load", "b", kEcho, "40"}).output, "answered"), "40");

    first.Processes().Kill(firstDaemon);
    ASSERT_TRUE(Reaches(a, "b"));
    Node::Result load = a.Client({"load", "b", kEcho, "100"});
    EXPECT_EQ(Field(load.output, "answered"), "100") << load.output;
    // Only the standby answers for node b now.
    Node::Result roster = a.Tool({"roster", "--node", "b"});
    EXPECT_TRUE(Contains(roster.output, std::to_string(standbyServer) + " ")) << roster.output;
}

TEST(NodeTakeoverTest, AClusterOfThreeServersCarriesOnWithoutOne)
{
    NatsCluster cluster(3);
    Node a("a");
    Node b("b");
    // Each daemon is given one server; the cluster tells it of the others.
    a.StartDaemon({"--nats", cluster.Server(0).Url()});
    b.StartDaemon({"--nats", cluster.Server(2).Url()});
    b.StartServer(kEcho);
    ASSERT_TRUE(a.Hears("b")) << a.DaemonLog();
    EXPECT_EQ(Field(a.Client({"load", "b", kEcho, "40"}).output, "answered"), "40");

    cluster.Server(0).Kill();
    ASSERT_TRUE(Reaches(a, "b")) << a.DaemonLog();
    Node::Result load = a.Client({"load", "b", kEcho, "100"});
    EXPECT_EQ(Field(load.output, "answered"), "100") << load.output;
    EXPECT_TRUE(Contains(a.DaemonLog(), "joined NATS at " + cluster.Server(1).Url())
                || Contains(a.DaemonLog(), "joined NATS at " + cluster.Server(2).Url()))
        << a.DaemonLog();
}

} // namespace
} // namespace kivel::test
