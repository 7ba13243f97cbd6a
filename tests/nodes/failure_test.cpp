// Every request for another node is answered, also when it cannot be delivered: each failure
// with its own status, a reason a person can read that says what was seen, and whether the
// request may have run, in bounded time, never a hang. Where a fault strikes mid-request, the
// answers are held against what the server says it ran: none answered twice, none lost, none
// said to have reached no server when it ran.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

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
    // Node a's daemon and node b's, with an echo server on b; each with the heartbeat period
    // given (none: the default).
    void StartNodes(NatsServer& nats, const std::string& heartbeatA = kHeartbeat[1],
                    const std::string& heartbeatB = kHeartbeat[1])
    {
        auto arguments = [&](const std::string& heartbeat) {
            std::vector<std::string> arguments = {"--nats", nats.Url()};
            if (!heartbeat.empty())
                arguments.insert(arguments.end(), {"--nats-heartbeat", heartbeat});
            return arguments;
        };
        fDaemonA = fA.StartDaemon(arguments(heartbeatA));
        fDaemonB = fB.StartDaemon(arguments(heartbeatB));
        fB.StartServer(kEcho);
        ASSERT_TRUE(fA.Hears("b")) << fA.DaemonLog();
    }

    // node-server on b, its output the log of what it ran.
    void StartRunLog()
    {
        fRuns = fB.StartWatched(TestBinDir() + "/node-server", {kNodeServer});
        ASSERT_EQ(fB.Tool({"roster", "--wait", kNodeServer}).status, 0);
    }

    // Reads what the server says it ran; false when `id` has not come within `timeout` (0:
    // reads what comes until it is quiet for half a second).
    bool ReadRuns(int id = -1, bigtime_t timeout = 0)
    {
        bigtime_t deadline = system_time() + timeout;
        for (;;) {
            if (id >= 0 && fRan.count(id) > 0)
                return true;
            bigtime_t wait = id >= 0 ? deadline - system_time() : 500000;
            if (wait <= 0)
                return false;
            std::string line = fRuns->ReadLine(wait);
            if (line.empty())
                return id < 0;
            if (line.rfind("ran ", 0) == 0)
                ++fRan[std::stoi(line.substr(4))];
        }
    }

    // `count` 'RUN_' requests for b from node a at once, ids from `first`: what the client
    // printed, when it has ended.
    Node::Running Runs(int first, int count, const std::vector<std::string>& fields = {})
    {
        std::vector<std::string> arguments = {"runs", "b", kNodeServer, std::to_string(first), std::to_string(count)};
        arguments.insert(arguments.end(), fields.begin(), fields.end());
        return fA.Spawn(NodeClient(), arguments);
    }

    // Each request of `output` (lines "id=N ...") answered exactly once, and held against what
    // the server ran: an answer of the server's for a request it ran once, an error reply that
    // says whether it may have run, and "false" only for a request the server never ran. What
    // each answer was, by id.
    std::map<int, std::string> ExpectTruthfulFates(const std::string& output, int first, int count)
    {
        ReadRuns();
        std::map<int, std::string> fates;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("id=", 0) != 0)
                continue;
            int id = std::stoi(Field(line, "id"));
            EXPECT_TRUE(fates.emplace(id, line).second) << "answered twice: " << line;
        }
        for (int id = first; id < first + count; ++id) {
            SCOPED_TRACE("request " + std::to_string(id));
            auto fate = fates.find(id);
            int ran = fRan.count(id) > 0 ? fRan[id] : 0;
            EXPECT_LE(ran, 1) << "ran twice";
            if (fate == fates.end()) {
                ADD_FAILURE() << "no answer: " << output;
                continue;
            }
            const std::string& line = fate->second;
            if (Field(line, "reply") == "'RUNR'") {
                EXPECT_EQ(ran, 1) << line;
                continue;
            }
            EXPECT_EQ(Field(line, "reply"), "'kver'") << line;
            EXPECT_NE(Field(line, "may_have_run"), "none") << line;
            if (Field(line, "may_have_run") == "false")
                EXPECT_EQ(ran, 0) << "said never to have reached a server, and ran: " << line;
        }
        return fates;
    }

    // Whether the daemon log of `node` holds `text` within `timeout`.
    static bool LogSays(const Node& node, const std::string& text, bigtime_t timeout = 20000000)
    {
        for (bigtime_t deadline = system_time() + timeout; system_time() < deadline; snooze(20000))
            if (Contains(node.DaemonLog(), text))
                return true;
        return false;
    }

    // One request from node a; the line node-client prints.
    std::string Call(const std::string& node, const char* signature, const char* code,
                     const std::vector<std::string>& fields = {})
    {
        std::vector<std::string> arguments = {"call", node, signature, code};
        arguments.insert(arguments.end(), fields.begin(), fields.end());
        return fA.Client(arguments).output;
    }

    // `mayHaveRun`: "true" or "false", as the error reply must say it.
    static void ExpectError(const std::string& line, status_t status, const std::string& reasonPart,
                            const std::string& mayHaveRun)
    {
        EXPECT_EQ(Field(line, "reply"), "'kver'") << line;
        EXPECT_EQ(Field(line, "status"), std::to_string(status)) << line;
        EXPECT_TRUE(Contains(Field(line, "reason"), reasonPart)) << line;
        EXPECT_EQ(Field(line, "may_have_run"), mayHaveRun) << line;
    }

    Node fA{"a"};
    Node fB{"b"};
    pid_t fDaemonA = -1;
    pid_t fDaemonB = -1;
    std::unique_ptr<OutputLines> fRuns;
    std::map<int, int> fRan; // how often the server ran each id
};

// A daemon stopped outright (SIGSTOP) is let go on again however the test ends.
class Stopped {
public:
    explicit Stopped(pid_t pid) : fPid(pid) { ::kill(fPid, SIGSTOP); }
    ~Stopped() { Continue(); }
    void Continue()
    {
        if (fPid > 0)
            ::kill(fPid, SIGCONT);
        fPid = -1;
    }

private:
    pid_t fPid;
};

TEST_F(NodeFailureTest, ANodeNobodyServesIsAnsweredAtOnce)
{
    NatsServer nats;
    StartNodes(nats);
    ExpectError(Call("nobody", kEcho, "ECHO"), relay::kNoNodeDaemonStatus,
                "no relay daemon answers for node \"nobody\"", "false");
    // b's daemon's word on what it could not deliver is passed on as it said it.
    ExpectError(Call("b", "application/x-vnd.kivel-test-nobody", "ECHO"), relay::kNoServerStatus,
                "no application with signature application/x-vnd.kivel-test-nobody runs on node \"b\"", "false");
}

// NATS's no-responders comes without its subject: one that comes while another request of
// the same connection is still open is told apart from it, each time, and the open one is
// answered as it would have been alone.
TEST_F(NodeFailureTest, ANoRespondersBesideAnOpenRequestIsForTheOneNobodyServes)
{
    NatsServer nats;
    // One loop: every request leaves by the same connection.
    fDaemonA = fA.StartDaemon({"--nats", nats.Url(), "--loops", "1"});
    fDaemonB = fB.StartDaemon({"--nats", nats.Url()});
    fB.StartServer(kEcho);
    ASSERT_TRUE(fA.Hears("b")) << fA.DaemonLog();
    Node::Running slow = fA.Spawn(NodeClient(), {"call", "b", kEcho, "SLOW", "ms=3000"});
    // Time for it to leave before the others (which then find it open), well within its 3 s.
    snooze(300000);
    const char* nodes[] = {"nobody", "b", "nobody", "nobody", "b", "nobody"};
    for (const char* node : nodes) {
        SCOPED_TRACE(node);
        std::string line = Call(node, kEcho, "ECHO");
        if (std::strcmp(node, "b") == 0)
            EXPECT_EQ(Field(line, "reply"), "'ECHR'") << line;
        else
            ExpectError(line, relay::kNoNodeDaemonStatus, "no relay daemon answers for node \"nobody\"", "false");
    }
    Node::Result answer = fA.Finish(slow);
    EXPECT_EQ(Field(answer.output, "reply"), "'ECHR'") << answer.output << fA.DaemonLog();
    EXPECT_EQ(Field(answer.output, "status"), "0") << answer.output;
    EXPECT_FALSE(Contains(fA.DaemonLog(), "dropped")) << fA.DaemonLog();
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
        ExpectError(Call(name, kEcho, "ECHO"), relay::kBadNodeNameStatus, "bad node name", "false");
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
    ExpectError(Call("b", kEcho, "ECHO", {"bytes=100000"}), relay::kTooLargeStatus, "payload limit of 65536 bytes",
                "false");
    ExpectError(Call("b", kNodeServer, "BIG_", {"n=100000"}), relay::kTooLargeStatus, "answer from node \"b\" is",
                "true");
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
    ExpectError(answer.output, relay::kNodeGoneStatus, "no word from the relay daemon of node \"b\" for ", "true");
    ExpectError(Call("b", kEcho, "ECHO"), relay::kNoNodeDaemonStatus, "no relay daemon answers for node \"b\"",
                "false");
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
    ExpectError(fA.Finish(held).output, relay::kStoppingStatus, "the relay daemon of node \"b\" stops", "true");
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
    ExpectError(fA.Finish(held).output, relay::kNatsDownStatus, "the connection to NATS was lost", "true");
    // Each request lane is a connection of its own, and notices the loss by itself: a request
    // that goes out on a lane that has not noticed yet is answered when it does. Once every lane
    // knows, a request is refused at once.
    std::string refused;
    for (int attempt = 0; attempt < 50; ++attempt) {
        refused = Call("b", kEcho, "ECHO");
        if (!Contains(Field(refused, "reason"), "while another node had the request"))
            break;
        EXPECT_EQ(Field(refused, "status"), std::to_string(relay::kNatsDownStatus)) << refused;
        EXPECT_EQ(Field(refused, "may_have_run"), "true") << refused;
    }
    ExpectError(refused, relay::kNatsDownStatus, "NATS is unreachable", "false");

    nats.Start();
    ASSERT_TRUE(fA.Hears("b")) << fA.DaemonLog();
    Node::Result load = fA.Client({"load", "b", kEcho, "50"});
    EXPECT_EQ(Field(load.output, "answered"), "50") << load.output;
    EXPECT_EQ(::kill(fDaemonA, 0), 0);
    EXPECT_EQ(::kill(fDaemonB, 0), 0);
}

// NATS goes while the server runs a request: the client hears that the connection was lost and
// that the request may have run; those sent while NATS is away never reach a server and say so;
// and once it is back every request runs once.
TEST_F(NodeFailureTest, NatsStoppedMidRequestTellsWhatMayHaveRun)
{
    NatsServer nats;
    StartNodes(nats);
    StartRunLog();
    Node::Running running = Runs(1, 1, {"ms=2000"});
    ASSERT_TRUE(ReadRuns(1, 20000000));
    nats.Kill();
    std::map<int, std::string> lost = ExpectTruthfulFates(fA.Finish(running).output, 1, 1);
    ExpectError(lost[1], relay::kNatsDownStatus, "the connection to NATS was lost", "true");

    std::map<int, std::string> away = ExpectTruthfulFates(fA.Finish(Runs(2, 5)).output, 2, 5);
    for (const auto& [id, line] : away)
        EXPECT_EQ(Field(line, "status"), std::to_string(relay::kNatsDownStatus)) << line;

    nats.Start();
    ASSERT_TRUE(fA.Hears("b")) << fA.DaemonLog();
    std::map<int, std::string> back = ExpectTruthfulFates(fA.Finish(Runs(10, 5)).output, 10, 5);
    for (const auto& [id, line] : back)
        EXPECT_EQ(Field(line, "reply"), "'RUNR'") << line;
}

// A serving daemon that stops reading (SIGSTOP) is noticed within about one of its periods,
// shorter than the sender's own, before its requests are given up; those it had, the one its
// server ran and those that waited unread, end with the error reply that they may have run and
// says what was seen; what it reads once it goes on runs once, and the node serves again.
TEST_F(NodeFailureTest, AFrozenDaemonIsNoticedAndItsRequestsMayHaveRun)
{
    NatsServer nats;
    StartNodes(nats, "", "0.2");
    StartRunLog();
    Node::Running running = Runs(1, 1, {"ms=1500"});
    ASSERT_TRUE(ReadRuns(1, 20000000));
    Stopped frozen(fDaemonB);
    Node::Running unread = Runs(2, 4);
    EXPECT_TRUE(LogSays(fA, "is taken for silent")) << fA.DaemonLog();
    std::string output = fA.Finish(running).output + fA.Finish(unread).output;
    frozen.Continue();
    for (int id = 2; id < 6; ++id)
        EXPECT_TRUE(ReadRuns(id, 20000000)) << id; // read and run once it goes on
    std::map<int, std::string> fates = ExpectTruthfulFates(output, 1, 5);
    // Each by b's period, whichever link it went on.
    for (const auto& [id, line] : fates)
        ExpectError(line, relay::kNodeGoneStatus, "no word from the relay daemon of node \"b\" for ", "true");
    for (const auto& [id, line] : fates)
        EXPECT_TRUE(Contains(line, "three of its heartbeat periods of 0.2 s")) << line;

    std::map<int, std::string> after = ExpectTruthfulFates(fA.Finish(Runs(10, 3)).output, 10, 3);
    for (const auto& [id, line] : after)
        EXPECT_EQ(Field(line, "reply"), "'RUNR'") << line;
}

// An answer NATS would not carry: the server ran the request, and the error reply says so; a
// request NATS would not carry never reached it, and says that.
TEST_F(NodeFailureTest, OverThePayloadLimitTellsWhetherTheServerRan)
{
    NatsServer nats("max_payload: 65536");
    StartNodes(nats);
    StartRunLog();
    std::string output = "id=1 " + Call("b", kNodeServer, "RUN_", {"id=1", "n=100000"}) + "\n" + "id=2 "
                         + Call("b", kNodeServer, "RUN_", {"id=2", "bytes=100000"}) + "\n" + "id=3 "
                         + Call("b", kNodeServer, "RUN_", {"id=3", "n=1000"}) + "\n";
    std::map<int, std::string> fates = ExpectTruthfulFates(output, 1, 3);
    ExpectError(fates[1], relay::kTooLargeStatus, "the answer from node \"b\" is", "true");
    ExpectError(fates[2], relay::kTooLargeStatus, "the request for", "false");
    EXPECT_EQ(Field(fates[3], "reply"), "'RUNR'") << fates[3];
}

// The server of a three-server cluster that held both daemons' links goes while the server
// runs a request: that request may have run, and says so; the daemons carry on through the
// others, and what they are asked then runs once.
TEST_F(NodeFailureTest, TheClusterServerOfBothDaemonsKilledMidRequest)
{
    NatsCluster cluster(3);
    // Each is given the one server; the cluster tells them of the others.
    fDaemonA = fA.StartDaemon({"--nats", cluster.Server(0).Url(), "--nats-heartbeat", "0.25"});
    fDaemonB = fB.StartDaemon({"--nats", cluster.Server(0).Url(), "--nats-heartbeat", "0.25"});
    ASSERT_TRUE(fA.Hears("b")) << fA.DaemonLog();
    StartRunLog();
    Node::Running running = Runs(1, 1, {"ms=2000"});
    ASSERT_TRUE(ReadRuns(1, 20000000));
    cluster.Server(0).Kill();
    std::map<int, std::string> lost = ExpectTruthfulFates(fA.Finish(running).output, 1, 1);
    ExpectError(lost[1], relay::kNatsDownStatus, "the connection to NATS was lost", "true");

    ASSERT_TRUE(fA.Hears("b")) << fA.DaemonLog();
    // Each link finds its way back by itself: a request may still fail meanwhile, truthfully.
    std::map<int, std::string> later;
    for (int round = 0; round < 20; ++round) {
        int first = 10 + round * 10;
        later = ExpectTruthfulFates(fA.Finish(Runs(first, 5)).output, first, 5);
        if (std::all_of(later.begin(), later.end(), [](const auto& fate) {
                return Field(fate.second, "reply") == "'RUNR'";
            }))
            break;
        snooze(250000);
    }
    for (const auto& [id, line] : later)
        EXPECT_EQ(Field(line, "reply"), "'RUNR'") << line;
}

// Each daemon beats at its own period, and a sender goes by the serving daemon's: a request
// that takes many of the sender's short periods lives on by the serving daemon's longer one,
// the first request to it as well as the next.
TEST_F(NodeFailureTest, ASenderGoesByTheServingDaemonsHeartbeatPeriod)
{
    NatsServer nats;
    StartNodes(nats, "0.1", "");
    StartRunLog();
    std::map<int, std::string> first = ExpectTruthfulFates(fA.Finish(Runs(1, 1, {"ms=1500"})).output, 1, 1);
    EXPECT_EQ(Field(first[1], "reply"), "'RUNR'") << first[1];
    std::map<int, std::string> next = ExpectTruthfulFates(fA.Finish(Runs(2, 3, {"ms=400"})).output, 2, 3);
    for (const auto& [id, line] : next)
        EXPECT_EQ(Field(line, "reply"), "'RUNR'") << line;
    EXPECT_FALSE(Contains(fA.DaemonLog(), "taken for silent")) << fA.DaemonLog();
}

// A serving daemon's period longer than anything the sender could guess: it is announced with
// the first request, which lives on by it past three of the sender's own periods and past its
// guess.
TEST_F(NodeFailureTest, ALongerPeriodIsHeardWithTheFirstRequest)
{
    NatsServer nats;
    StartNodes(nats, "0.5", "5");
    StartRunLog();
    std::map<int, std::string> first = ExpectTruthfulFates(fA.Finish(Runs(1, 1, {"ms=3500"})).output, 1, 1);
    EXPECT_EQ(Field(first[1], "reply"), "'RUNR'") << first[1];
    EXPECT_FALSE(Contains(fA.DaemonLog(), "taken for silent")) << fA.DaemonLog();
}

} // namespace
} // namespace kivel::test
