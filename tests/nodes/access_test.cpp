// Who may join: a daemon that NATS refuses (wrong token, no permission for its node's subject)
// says so and ends, rather than serve its node deaf; credentials never show on a command
// line or in the log.
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "NodesFixture.h"
#include "RelayProtocol.h"

namespace kivel::test {
namespace {

constexpr const char* kEcho = "application/x-vnd.kivel-test-node-echo";

// Each node's daemon its own user, allowed its own node's subjects and no other's: the
// configuration the README shows, or without `current` the one it showed before the node's
// lane and statistics subjects came.
std::string NodeUser(const std::string& node, const std::string& password, bool current = true)
{
    return "    { user: node-" + node + ", password: \"" + password + "\", permissions: {\n"
           "        publish: [\"" + (current ? "kivel.node.>" : "kivel.node.*") + "\", \"kivel.roster.*\", "
           + (current ? "\"kivel.stats.*\", " : "") + "\"kivel.nodes\", \"kivel.reply.>\"]\n"
           "        subscribe: [\"kivel.node." + node + "\", " + (current ? "\"kivel.node." + node + ".*\", " : "")
           + "\"kivel.roster." + node + "\", " + (current ? "\"kivel.stats." + node + "\", " : "")
           + "\"kivel.nodes\", \"kivel.reply." + node + ".>\"] } }\n";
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
    // And read each other's statistics.
    Node::Result stats = a.Tool({"stats", "--node", "b", "--no-legend", "--signature", kEcho});
    EXPECT_EQ(stats.status, 0) << stats.output;
    EXPECT_TRUE(Contains(stats.output, kEcho)) << stats.output;
    EXPECT_FALSE(Contains(b.DaemonLog(), "statistics")) << b.DaemonLog();
}

// Under the permissions given before the node's lane subjects came, requests go on the
// node's plain subject: the serving daemon says so once, and a sender falls back to it, both
// when nobody serves the lane subject (a's user may publish there) and when NATS refuses it
// (c's may not).
TEST(NodeAccessTest, DaemonsUnderTheOlderPermissionsStillReachEachOther)
{
    NatsServer nats("authorization {\n  users = [\n" + NodeUser("a", "pass-a-35") + NodeUser("b", "pass-b-46", false)
                    + NodeUser("c", "pass-c-57", false) + "  ]\n}");
    Node a("a");
    Node b("b");
    Node c("c");
    a.StartDaemon({"--nats", nats.Url(), "--nats-user", "node-a"}, {{"KIVEL_NATS_PASSWORD", "pass-a-35"}});
    b.StartDaemon({"--nats", nats.Url(), "--nats-user", "node-b"}, {{"KIVEL_NATS_PASSWORD", "pass-b-46"}});
    c.StartDaemon({"--nats", nats.Url(), "--nats-user", "node-c"}, {{"KIVEL_NATS_PASSWORD", "pass-c-57"}});
    b.StartServer(kEcho);
    for (Node* sender : {&a, &c}) {
        ASSERT_TRUE(sender->Hears("b")) << sender->DaemonLog() << b.DaemonLog();
        Node::Result load = sender->Client({"load", "b", kEcho, "20"});
        EXPECT_EQ(Field(load.output, "answered"), "20") << load.output << sender->DaemonLog();
    }
    std::string log = b.DaemonLog();
    EXPECT_TRUE(Contains(log, "does not let this daemon subscribe to kivel.node.b.*")) << log;
    // Its statistics are not to be had from another node, and it serves all the same.
    EXPECT_TRUE(Contains(log, "does not let this daemon subscribe to kivel.stats.b: other nodes cannot read its "
                              "statistics")) << log;
    Node::Result stats = a.Tool({"stats", "--node", "b"});
    EXPECT_EQ(stats.status, 69) << stats.output;
    EXPECT_TRUE(Contains(stats.output, "kivel stats: ")) << stats.output;
    EXPECT_FALSE(Contains(log, "stops rather than serve")) << log;
}

// NATS refuses to carry a publish to a node this daemon's user may not send to: the request
// is answered with that, not left to wait.
TEST(NodeAccessTest, APublishNatsRefusesIsAnswered)
{
    NatsServer nats("authorization {\n  users = [\n"
                    "    { user: node-a, password: \"pass-a-77\", permissions: {\n"
                    "        publish: [\"kivel.node.b\", \"kivel.nodes\", \"kivel.reply.>\"]\n"
                    "        subscribe: [\"kivel.node.a\", \"kivel.roster.a\", \"kivel.nodes\", \"kivel.reply.a.>\"] } }\n"
                    "  ]\n}");
    TempDir secrets("kivel-secrets");
    Node a("a");
    a.StartDaemon({"--nats", nats.Url(), "--nats-user", "node-a", "--nats-password-file",
                   WriteSecret(secrets, "a", "pass-a-77")});
    std::string line = a.Client({"call", "c", kEcho, "ECHO"}).output;
    EXPECT_EQ(Field(line, "status"), std::to_string(relay::kNodeRefusedStatus)) << line;
    EXPECT_TRUE(Contains(Field(line, "reason"), "NATS does not let this daemon send to kivel.node.c")) << line;
}

// TLS with a certificate authority of the test's own, the server asking each daemon for its
// client certificate: daemons with one reach each other, one without is refused.
TEST(NodeAccessTest, TlsWithClientCertificates)
{
    if (::access("/usr/bin/openssl", X_OK) != 0)
        GTEST_SKIP() << "making certificates needs openssl";
    TempDir pki("kivel-pki");
    const std::string dir = pki.Path();
    Children tools;
    auto openssl = [&](const std::vector<std::string>& arguments) {
        return tools.Wait(tools.Start("/usr/bin/openssl", arguments, {}, dir + "/openssl.log"));
    };
    std::ofstream(dir + "/ip.ext") << "subjectAltName=IP:127.0.0.1\n";
    ASSERT_EQ(openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "1", "-subj", "/CN=kivel-test-ca"}),
              0)
        << ReadFile(dir + "/openssl.log");
    for (const char* name : {"server", "client"}) {
        std::string base = dir + "/" + name;
        ASSERT_EQ(openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                           base + ".key", "-out", base + ".csr", "-subj", std::string("/CN=") + name}),
                  0)
            << ReadFile(dir + "/openssl.log");
        ASSERT_EQ(openssl({"x509", "-req", "-in", base + ".csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
                           "-CAcreateserial", "-out", base + ".pem", "-days", "1", "-extfile", dir + "/ip.ext"}),
                  0)
            << ReadFile(dir + "/openssl.log");
    }
    NatsServer nats("tls {\n  cert_file: \"" + dir + "/server.pem\"\n  key_file: \"" + dir + "/server.key\"\n"
                    "  ca_file: \"" + dir + "/ca.pem\"\n  verify: true\n}");
    const std::string url = "tls://127.0.0.1:" + std::to_string(nats.Port());
    const std::vector<std::string> withCertificate = {"--nats", url, "--nats-ca", dir + "/ca.pem", "--nats-cert",
                                                      dir + "/client.pem", "--nats-key", dir + "/client.key"};
    Node a("a");
    Node b("b");
    a.StartDaemon(withCertificate);
    b.StartDaemon(withCertificate);
    b.StartServer(kEcho);
    ASSERT_TRUE(a.Hears("b")) << a.DaemonLog() << b.DaemonLog();
    EXPECT_EQ(Field(a.Client({"load", "b", kEcho, "20"}).output, "answered"), "20");

    Node stranger("c");
    int status = stranger.RunDaemon({"--nats", url, "--nats-ca", dir + "/ca.pem"});
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
    EXPECT_TRUE(Contains(stranger.DaemonLog(), "TLS")) << stranger.DaemonLog();
}

// A server that comes up after the daemon and refuses it: the daemon, which was waiting for
// NATS in the background, says so and stops.
TEST(NodeAccessTest, ARefusalAfterTheStartStopsTheDaemon)
{
    NatsServer nats("authorization { token: \"right-token-7f3a\" }", 0, false);
    Node a("a");
    pid_t daemon = a.StartDaemon({"--nats", nats.Url()}, {{"KIVEL_NATS_TOKEN", "wrong-token-91c2"}});
    // It registers before it tries NATS: the server comes up only once every connection of the
    // daemon has found nobody there, or the refusal would come at the start.
    for (bigtime_t end = system_time() + 20000000; !Contains(a.DaemonLog(), "started (node") && system_time() < end;)
        snooze(10000);
    ASSERT_TRUE(Contains(a.DaemonLog(), "started (node")) << a.DaemonLog();
    ASSERT_EQ(Count(a.DaemonLog(), "does not answer"), 1u) << "one warning for all its connections\n" << a.DaemonLog();
    nats.Start();
    EXPECT_NE(a.Processes().Wait(daemon), -1); // it ended by itself
    std::string log = a.DaemonLog();
    EXPECT_TRUE(Contains(log, "refuses this daemon")) << log;
    EXPECT_TRUE(Contains(log, "credentials")) << log;
    EXPECT_FALSE(Contains(log, "wrong-token-91c2")) << log;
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
