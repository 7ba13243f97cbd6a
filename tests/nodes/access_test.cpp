// Who may join: a daemon that NATS refuses (wrong token, no permission for its node's subject)
// says so and ends, rather than serve its node deaf; credentials never show on a command
// line or in the log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "NodesFixture.h"
#include "RelayProtocol.h"

namespace kivel::test {
namespace {

constexpr const char* kEcho = "application/x-vnd.kivel-test-node-echo";

// The README's configuration as written: node a's user there, with `node` in a's place.
std::string ReadmeNodeUser(const std::string& node, const std::string& password)
{
    std::ifstream readme(KIVEL_SOURCE_DIR "/README.md");
    std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
    size_t begin = text.find("{ user: node-a,");
    size_t end = text.find("} } }", begin);
    if (begin == std::string::npos || end == std::string::npos) {
        ADD_FAILURE() << "the README shows no user for node a";
        return "";
    }
    std::string entry = text.substr(begin, end + 5 - begin);
    auto replace = [&entry](const std::string& from, const std::string& to) {
        for (size_t at = entry.find(from); at != std::string::npos; at = entry.find(from, at + to.size()))
            entry.replace(at, from.size(), to);
    };
    replace("$NODE_A_PASSWORD", "\"" + password + "\"");
    replace("node-a", "node-" + node);
    replace(".a\"", "." + node + "\"");
    replace(".a.", "." + node + ".");
    return "    " + entry + "\n";
}

// Each node's daemon its own user, allowed its own node's subjects and no other's: the
// configuration the README shows, the one it showed before answers went through the server's
// response permissions (every node may publish to every reply subject), or the one before the
// node's lane and statistics subjects came.
enum class Permissions { kReadme, kOpenReplies, kBeforeLanes };

std::string NodeUser(const std::string& node, const std::string& password,
                     Permissions permissions = Permissions::kReadme)
{
    if (permissions == Permissions::kReadme)
        return ReadmeNodeUser(node, password);
    bool lanes = permissions != Permissions::kBeforeLanes;
    return "    { user: node-" + node + ", password: \"" + password + "\", permissions: {\n"
           "        publish: [\"" + (lanes ? "kivel.node.>" : "kivel.node.*") + "\", \"kivel.roster.*\", "
           + (lanes ? "\"kivel.stats.*\", " : "") + "\"kivel.nodes\", \"kivel.reply.>\"]\n"
           "        subscribe: [\"kivel.node." + node + "\", " + (lanes ? "\"kivel.node." + node + ".*\", " : "")
           + "\"kivel.roster." + node + "\", " + (lanes ? "\"kivel.stats." + node + "\", " : "")
           + "\"kivel.nodes\", \"kivel.reply." + node + ".>\"]\n    } }\n";
}

// A secret file as it must be: its owner's alone, unless `mode` says otherwise.
std::string WriteSecret(const TempDir& dir, const std::string& name, const std::string& secret, mode_t mode = 0600)
{
    std::string path = dir.Path() + "/" + name;
    std::ofstream(path) << secret << "\n";
    ::chmod(path.c_str(), mode);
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
    NatsServer nats("authorization {\n  users = [\n" + NodeUser("a", "pass-a-35") + NodeUser("b", "pass-b-46", Permissions::kBeforeLanes)
                    + NodeUser("c", "pass-c-57", Permissions::kBeforeLanes) + "  ]\n}");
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

// A node's own credentials do not let it answer for another node. Node h is sent a request by
// b, and so sees the reply subject of one of b's requests; then, while b waits for c's slow
// answer, h publishes forged answers to the subject it saw and to every subject it can guess
// for b's other requests. Under the README's permissions NATS refuses them; under permissions
// that let every node publish to every reply subject they reach b's daemon, which drops them
// and says so in its log. Either way b's client gets c's answer.
TEST(NodeAccessTest, ANodeCannotAnswerForAnother)
{
    const struct {
        Permissions permissions;
        bool refusedByNats; // else dropped by the daemon
    } cases[] = {{Permissions::kReadme, true}, {Permissions::kOpenReplies, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusedByNats ? "the README's permissions" : "every node may publish to every reply subject");
        NatsServer nats("authorization {\n  users = [\n" + NodeUser("b", "pass-b-18", c.permissions)
                        + NodeUser("c", "pass-c-29", c.permissions) + NodeUser("h", "pass-h-30", c.permissions)
                        + "  ]\n}");
        Node b("b");
        Node cNode("c");
        Node h("h");
        // One loop: the request to h and the one to c leave by one connection, under one reply prefix.
        b.StartDaemon({"--nats", nats.Url(), "--nats-user", "node-b", "--loops", "1"},
                      {{"KIVEL_NATS_PASSWORD", "pass-b-18"}});
        cNode.StartDaemon({"--nats", nats.Url(), "--nats-user", "node-c"}, {{"KIVEL_NATS_PASSWORD", "pass-c-29"}});
        cNode.StartServer(kEcho);
        ASSERT_TRUE(b.Hears("c")) << b.DaemonLog() << cNode.DaemonLog();
        pid_t hostilePid = -1;
        auto hostile = h.StartWatched(TestBinDir() + "/node-hostile",
                                      {nats.Url(), "node-h", "pass-h-30", "h", "4"}, &hostilePid);
        ASSERT_EQ(hostile->ReadLine(), "ready");

        std::string toHostile = b.Client({"call", "h", kEcho, "ECHO"}).output;
        EXPECT_EQ(Field(toHostile, "reply"), "'ECHR'") << toHostile; // its own request it may answer
        std::string seen = hostile->ReadLine();
        ASSERT_TRUE(Contains(seen, "seen=kivel.reply.b.")) << seen;
        std::string toC = b.Client({"call", "c", kEcho, "SLOW", "ms=1500"}).output;
        EXPECT_EQ(Field(toC, "reply"), "'ECHR'") << toC << b.DaemonLog();
        EXPECT_EQ(Field(toC, "status"), "0") << toC;

        std::string tally = hostile->ReadLine();
        EXPECT_EQ(h.Processes().Wait(hostilePid), 0) << tally;
        int forged = std::atoi(Field(tally, "forged").c_str());
        int refused = std::atoi(Field(tally, "refused").c_str());
        EXPECT_GT(forged, 1000) << tally;
        std::string log = b.DaemonLog();
        if (c.refusedByNats) {
            // Every one of them, the second answer to the request h was sent included.
            EXPECT_GT(refused, 0) << tally;
            EXPECT_FALSE(Contains(log, "dropped")) << log;
        } else {
            EXPECT_EQ(refused, 0) << tally;
            EXPECT_TRUE(Contains(log, "dropped an answer that came on kivel.reply.b.")) << log;
            EXPECT_TRUE(Contains(log, "more like it")) << log;
        }
    }
}

// A secret given in the environment is gone from it once the daemon runs: from what it passes
// on and from the block the process started with, which /proc/PID/environ shows.
TEST(NodeAccessTest, SecretsInTheEnvironmentAreWipedFromTheProcess)
{
    const struct {
        const char* variable;
        std::string serverConfig;
        std::vector<std::string> arguments;
    } cases[] = {
        {"KIVEL_NATS_PASSWORD", "authorization {\n  users = [\n" + NodeUser("a", "env-secret-4d1f") + "  ]\n}",
         {"--nats-user", "node-a"}},
        {"KIVEL_NATS_TOKEN", "authorization { token: \"env-secret-4d1f\" }", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        NatsServer nats(c.serverConfig);
        Node a("a");
        std::vector<std::string> arguments = {"--nats", nats.Url()};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        pid_t daemon = a.StartDaemon(arguments, {{c.variable, "env-secret-4d1f"}, {"KIVEL_TEST_MARK", "still-here"}});
        ASSERT_TRUE(a.Hears("a")) << a.DaemonLog();
        std::string environ = ReadFile("/proc/" + std::to_string(daemon) + "/environ");
        EXPECT_TRUE(Contains(environ, "KIVEL_TEST_MARK=still-here")) << "the rest of it stays";
        EXPECT_FALSE(Contains(environ, "env-secret-4d1f"));
        EXPECT_FALSE(Contains(environ, c.variable));
    }
}

// A secret file that group or others may open is refused before it is read, whichever secret
// it holds, as ssh refuses such a key; the same file its owner's alone is taken.
TEST(NodeAccessTest, SecretFilesOpenToOthersAreRefused)
{
    TempDir secrets("kivel-secrets");
    const std::string certificate = WriteSecret(secrets, "cert.pem", "not read before the key is checked");
    const struct {
        const char* option;
        const char* what;
        std::vector<std::string> more;
    } cases[] = {
        {"--nats-password-file", "password", {"--nats-user", "node-a"}},
        {"--nats-token-file", "token", {}},
        {"--nats-nkey-seed-file", "NKey seed", {"--nats-nkey", "UDXU4RCSJNZOIQHZNWXHXORDPRTGNJAHAHFRGZNEEJCPQTT2M7NLCNF4"}},
        {"--nats-creds", "credentials", {}},
        {"--nats-key", "TLS key", {"--nats-cert", certificate}},
    };
    for (const auto& c : cases) {
        for (mode_t mode : {mode_t{0640}, mode_t{0604}, mode_t{0620}}) {
            SCOPED_TRACE(std::string(c.option) + " mode " + std::to_string(mode));
            Node a("a");
            std::string path = WriteSecret(secrets, std::string("open-") + std::to_string(mode), "hidden-secret-77",
                                           mode);
            std::vector<std::string> arguments = {"--nats", "nats://127.0.0.1:1", c.option, path};
            arguments.insert(arguments.end(), c.more.begin(), c.more.end());
            EXPECT_EQ(a.RunDaemon(arguments), 69); // as for a secret file that cannot be read
            std::string log = a.DaemonLog();
            EXPECT_TRUE(Contains(log, std::string("the ") + c.what + " file " + path + " is open to group or others"))
                << log;
            EXPECT_TRUE(Contains(log, "chmod 600")) << log;
            EXPECT_FALSE(Contains(log, "hidden-secret-77")) << log;
        }
    }
    // Its owner's alone, the password file is read: the daemon gets as far as NATS.
    NatsServer nats("authorization {\n  users = [\n" + NodeUser("a", "pass-a-88") + "  ]\n}");
    Node a("a");
    a.StartDaemon({"--nats", nats.Url(), "--nats-user", "node-a", "--nats-password-file",
                   WriteSecret(secrets, "owned", "pass-a-88")});
    EXPECT_TRUE(a.Hears("a")) << a.DaemonLog();
    EXPECT_FALSE(Contains(a.DaemonLog(), "open to group or others")) << a.DaemonLog();
}

} // namespace
} // namespace kivel::test
