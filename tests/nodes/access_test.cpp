// Who may join: a daemon that NATS refuses (wrong token, no permission for its node's subject)
// says so and ends, rather than serve its node deaf; credentials never show on a command
// line or in the log.
#include <gtest/gtest.h>

#include <fstream>

#include "NodesFixture.h"
#include "RelayProtocol.h"

namespace kivel::test {
namespace {

constexpr const char* kEcho = "application/x-vnd.kivel-test-node-echo";

// Each node's daemon its own user, allowed its own node's subjects and no other's: the
// configuration the README shows.
std::string NodeUser(const std::string& node, const std::string& password)
{
    return "    { user: node-" + node + ", password: \"" + password + "\", permissions: {\n"
           "        publish: [\"kivel.node.*\", \"kivel.roster.*\", \"kivel.nodes\", \"kivel.reply.>\"]\n"
           "        subscribe: [\"kivel.node." + node + "\", \"kivel.roster." + node + "\", \"kivel.nodes\", \"kivel.reply."
           + node + ".>\"] } }\n";
}

std::string WriteSecret(const TempDir& dir, const std::string& name, const std::string& secret)
{
    std::string path = dir.Path() + "/" + name;
    std::ofstream(path) << secret << "\n";
    return path;
}

TEST(NodeAccessTest, AWrongTokenIsRefused)
{
    NatsServer nats("authorization { token: \"right-token-7f3a\" }");
    TempDir secrets("kivel-secrets");
    Node a("a");
    std::string wrong = WriteSecret(secrets, "wrong", "wrong-token-91c2");
    int status = a.RunDaemon({"--nats", nats.Url(), "--nats-token-file", wrong});
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1); // it ended by itself
    std::string log = a.DaemonLog();
    EXPECT_TRUE(Contains(log, "refused this daemon")) << log;
    EXPECT_TRUE(Contains(log, "a token")) << log;
    EXPECT_FALSE(Contains(log, "wrong-token-91c2")) << log;

    // The right one is taken, from a file or from the environment.
    Node b("b");
    a.StartDaemon({"--nats", nats.Url()}, {{"KIVEL_NATS_TOKEN", "right-token-7f3a"}});
    b.StartDaemon({"--nats", nats.Url(), "--nats-token-file", WriteSecret(secrets, "right", "right-token-7f3a")});
    EXPECT_TRUE(a.Hears("b")) << a.DaemonLog() << b.DaemonLog();
    EXPECT_FALSE(Contains(a.DaemonLog(), "right-token-7f3a")) << a.DaemonLog();
}

TEST(NodeAccessTest, EachNodesUserMaySubscribeToItsOwnNodeOnly)
{
    NatsServer nats("authorization {\n  users = [\n" + NodeUser("a", "pass-a-55") + NodeUser("b", "pass-b-66")
                    + "  ]\n}");
    TempDir secrets("kivel-secrets");
    std::string passwordA = WriteSecret(secrets, "a", "pass-a-55");
    std::string passwordB = WriteSecret(secrets, "b", "pass-b-66");

    // Node b's daemon with node a's user: refused its node's subject.
    Node impostor("b");
    int status = impostor.RunDaemon({"--nats", nats.Url(), "--nats-user", "node-a", "--nats-password-file", passwordA});
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
    std::string log = impostor.DaemonLog();
    EXPECT_TRUE(Contains(log, "Permissions Violation")) << log;
    EXPECT_TRUE(Contains(log, "kivel.node.b")) << log;
    EXPECT_FALSE(Contains(log, "pass-a-55")) << log;

    // Each with its own user, they reach each other.
    Node a("a");
    Node b("b");
    a.StartDaemon({"--nats", nats.Url(), "--nats-user", "node-a", "--nats-password-file", passwordA});
    b.StartDaemon({"--nats", nats.Url(), "--nats-user", "node-b"}, {{"KIVEL_NATS_PASSWORD", "pass-b-66"}});
    b.StartServer(kEcho);
    ASSERT_TRUE(a.Hears("b")) << a.DaemonLog() << b.DaemonLog();
    Node::Result load = a.Client({"load", "b", kEcho, "20"});
    EXPECT_EQ(Field(load.output, "answered"), "20") << load.output;
}

// A server URL with a password in it would put the password in the process list.
TEST(NodeAccessTest, CredentialsInAServerUrlAreRefused)
{
    NatsServer nats;
    Node a("a");
    int status = a.RunDaemon({"--nats", "nats://node-a:hidden-pass-12@127.0.0.1:" + std::to_string(nats.Port())});
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
    std::string log = a.DaemonLog();
    EXPECT_TRUE(Contains(log, "carries no credentials")) << log;
    EXPECT_FALSE(Contains(log, "hidden-pass-12")) << log;
}

} // namespace
} // namespace kivel::test
