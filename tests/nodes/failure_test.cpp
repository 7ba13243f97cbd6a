// Every request for another node is answered, also when it cannot be delivered: each failure
// with its own status and a reason a person can read, in bounded time, never a hang.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "NodesFixture.h"
#include "RelayProtocol.h"

namespace kivel::test {
namespace {

constexpr const char* kEcho = "application/x-vnd.kivel-test-node-echo";
constexpr const char* kNodeServer = "application/x-vnd.kivel-test-node-server";

// A node name as a test's trace shows it: control characters as \xNN.
std::string QuotedForTrace(const std::string& name)
{
    std::string shown;
    for (unsigned char c : name) {
        if (c < ' ' || c >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return "node name \"" + shown + "\"";
}

// A short heartbeat, so that a daemon gone is noticed in a second or so.
const std::vector<std::string> kHeartbeat = {"--nats-heartbeat", "0.25"};

class NodeFailureTest : public ::testing::Test {
protected:
    // Node a's daemon and node b's, with an echo server on b.
    void StartNodes(NatsServer& nats)
    {
        std::vector<std::string> arguments = {"--nats", nats.Url()};
        arguments.insert(arguments.end(), kHeartbeat.begin(), kHeartbeat.end());
        fDaemonA = fA.StartDaemon(arguments);
        fDaemonB = fB.StartDaemon(arguments);
        fB.StartServer(kEcho);
        ASSERT_TRUE(fA.Hears("b")) << fA.DaemonLog();
    }

    // One request from node a; the line node-client prints.
    std::string Call(const std::string& node, const char* signature, const char* code,
                     const std::vector<std::string>& fields = {})
    {
        std::vector<std::string> arguments = {"call", node, signature, code};
        arguments.insert(arguments.end(), fields.begin(), fields.end());
        return fA.Client(arguments).output;
    }

    static void ExpectError(const std::string& line, status_t status, const std::string& reasonPart)
    {
        EXPECT_EQ(Field(line, "reply"), "'kver'") << line;
        EXPECT_EQ(Field(line, "status"), std::to_string(status)) << line;
        EXPECT_TRUE(Contains(Field(line, "reason"), reasonPart)) << line;
    }

    Node fA{"a"};
    Node fB{"b"};
    pid_t fDaemonA = -1;
    pid_t fDaemonB = -1;
};

TEST_F(NodeFailureTest, ANodeNobodyServesIsAnsweredAtOnce)
{
    NatsServer nats;
    StartNodes(nats);
    ExpectError(Call("nobody", kEcho, "ECHO"), relay::kNoNodeDaemonStatus,
                "no relay daemon answers for node \"nobody\"");
}

// A name that would widen or break the subject never leaves the daemon.
TEST_F(NodeFailureTest, BadNodeNamesAreRefused)
{
    NatsServer nats;
    StartNodes(nats);
    const std::string names[] = {"", "b.x", ">", "b.*", "b,", ",b", "b,,c", "b,*", "b c", "b\tc", "\x01" "b", "b\x7f",
                                 std::string(300, 'n')};
    for (const std::string& name : names) {
        SCOPED_TRACE(QuotedForTrace(name));
        ExpectError(Call(name, kEcho, "ECHO"), relay::kBadNodeNameStatus, "bad node name");
    }
    // And the daemon serves on.
    EXPECT_EQ(Field(Call("b", kEcho, "ECHO"), "reply"), "'ECHR'");
}

// Over the server's max_payload a message would be dropped by NATS, its sender left waiting.
TEST_F(NodeFailureTest, MessagesOverThePayloadLimitAreRefusedNamingIt)
{
    NatsServer nats("max_payload: 65536");
    StartNodes(nats);
    fB.StartServer(kNodeServer, TestBinDir() + "/node-server");
    ExpectError(Call("b", kEcho, "ECHO", {"bytes=100000"}), relay::kTooLargeStatus, "payload limit of 65536 bytes");
    ExpectError(Call("b", kNodeServer, "BIG_", {"n=100000"}), relay::kTooLargeStatus,
                "answer from node \"b\" is");
    // What fits goes through.
    EXPECT_EQ(Field(Call("b", kEcho, "ECHO", {"bytes=30000"}), "reply"), "'ECHR'");
    EXPECT_EQ(Field(Call("b", kNodeServer, "BIG_", {"n=30000"}), "reply"), "'BIGR'");
}

// Its daemon's heartbeats stop with it: a request it had is given up, however long it might
// have taken, and later ones find nobody.
TEST_F(NodeFailureTest, ARemoteDaemonKilledMidRequestIsNoticed)
{
    NatsServer nats;
    StartNodes(nats);
    pid_t serverPid;
    auto server = fB.StartWatched(TestBinDir() + "/node-server", {kNodeServer}, &serverPid);
    ASSERT_EQ(fB.Tool({"roster", "--wait", kNodeServer}).status, 0);
    Node::Running held = fA.Spawn(NodeClient(), {"call", "b", kNodeServer, "HOLD"});
    ASSERT_EQ(server->ReadLine(), "held");
    fB.Processes().Kill(fDaemonB);
    Node::Result answer = fA.Finish(held);
    ExpectError(answer.output, relay::kNodeGoneStatus, "the relay daemon of node \"b\" went away");
    ExpectError(Call("b", kEcho, "ECHO"), relay::kNoNodeDaemonStatus, "no relay daemon answers for node \"b\"");
}

// Heartbeats, not a time limit: a request that takes many periods is answered all the same.
TEST_F(NodeFailureTest, ALongRequestOutlivesManyHeartbeatPeriods)
{
    NatsServer nats;
    StartNodes(nats);
    std::string line = Call("b", kEcho, "SLOW", {"ms=2500"});
    EXPECT_EQ(Field(line, "reply"), "'ECHR'") << line;
}

// A daemon that stops answers what other nodes asked of it, as it answers its own clients.
TEST_F(NodeFailureTest, ARemoteDaemonThatStopsAnswersWhatItHolds)
{
    NatsServer nats;
    StartNodes(nats);
    auto server = fB.StartWatched(TestBinDir() + "/node-server", {kNodeServer});
    ASSERT_EQ(fB.Tool({"roster", "--wait", kNodeServer}).status, 0);
    Node::Running held = fA.Spawn(NodeClient(), {"call", "b", kNodeServer, "HOLD"});
    ASSERT_EQ(server->ReadLine(), "held");
    EXPECT_EQ(fB.Processes().Kill(fDaemonB, SIGTERM), 0);
    ExpectError(fA.Finish(held).output, relay::kStoppingStatus, "the relay daemon of node \"b\" stops");
}

// A stream of requests while the daemon is killed: each gets its answer or an error reply.
TEST_F(NodeFailureTest, EveryRequestOfAStreamIsAnsweredWhenTheRemoteDaemonIsKilled)
{
    NatsServer nats;
    StartNodes(nats);
    auto monitor = fB.StartWatched(TestBinDir() + "/node-monitor", {});
    ASSERT_EQ(monitor->ReadLine(), "ready");
    constexpr int kRequests = 3000;
    Node::Running load = fA.Spawn(NodeClient(), {"load", "b", kEcho, std::to_string(kRequests)});
    ASSERT_TRUE(Contains(monitor->ReadLine(), "event")); // the stream flows
    fB.Processes().Kill(fDaemonB);
    Node::Result result = fA.Finish(load);
    EXPECT_EQ(std::stoi(Field(result.output, "answered")) + std::stoi(Field(result.output, "errors")), kRequests)
        << result.output;
    EXPECT_GT(std::stoi(Field(result.output, "errors")), 0) << result.output;
    EXPECT_EQ(Field(result.output, "mismatched"), "0") << result.output;
    EXPECT_EQ(Field(result.output, "failed"), "0") << result.output;
}

// Without NATS every request for another node fails at once, one open fails when the
// connection goes, and traffic comes back by itself with the server: no daemon restarts.
TEST_F(NodeFailureTest, NatsStoppedAndStartedAgain)
{
    NatsServer nats;
    StartNodes(nats);
    pid_t serverPid;
    auto server = fB.StartWatched(TestBinDir() + "/node-server", {kNodeServer}, &serverPid);
    ASSERT_EQ(fB.Tool({"roster", "--wait", kNodeServer}).status, 0);
    Node::Running held = fA.Spawn(NodeClient(), {"call", "b", kNodeServer, "HOLD"});
    ASSERT_EQ(server->ReadLine(), "held");

    nats.Kill();
    ExpectError(fA.Finish(held).output, relay::kNatsDownStatus, "the connection to NATS was lost");
    // Each request lane is a connection of its own, and notices the loss by itself: a request
    // that goes out on a lane that has not noticed yet is answered when it does. Once every lane
    // knows, a request is refused at once.
    std::string refused;
    for (int attempt = 0; attempt < 50; ++attempt) {
        refused = Call("b", kEcho, "ECHO");
        if (!Contains(Field(refused, "reason"), "while another node had the request"))
            break;
        EXPECT_EQ(Field(refused, "status"), std::to_string(relay::kNatsDownStatus)) << refused;
    }
    ExpectError(refused, relay::kNatsDownStatus, "NATS is unreachable");

    nats.Start();
    ASSERT_TRUE(fA.Hears("b")) << fA.DaemonLog();
    Node::Result load = fA.Client({"load", "b", kEcho, "50"});
    EXPECT_EQ(Field(load.output, "answered"), "50") << load.output;
    EXPECT_EQ(::kill(fDaemonA, 0), 0);
    EXPECT_EQ(::kill(fDaemonB, 0), 0);
}

} // namespace
} // namespace kivel::test
