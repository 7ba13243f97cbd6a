// kiveld relaying: requests reach the server unchanged and the answers come back, in every
// form; each request that cannot be delivered gets the relay's error reply; a slow server or a
// client that goes away holds up nobody else.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>

#include <Message.h>
#include <Messenger.h>

#include "RelayFixture.h"
#include "RelayProtocol.h"

namespace {

using namespace kivel::test;
namespace relay = kivel::relay;

// Runs requests through a live daemon and checks what comes back, on success and on failure. Each
// test builds its own RelaySystem with the loop count of its parameter, then starts the servers it
// needs under the signatures it will send to. Requests go out through Call, which returns the
// answer, or through a messenger from Relay with a Collector gathering replies. Servers have to be
// started before the first request to them, since a signature nobody has registered gets the error
// reply. Several tests end with one more echo, to show that the daemon outlived the failure.
constexpr const char* kEcho = "application/x-vnd.kivel-test-echo";
constexpr const char* kOther = "application/x-vnd.kivel-test-other";

// Carries fields of three types besides the code, so an answer that kept only the code or one kind
// of field would not compare equal.
BMessage EchoRequest()
{
    BMessage request('ECHO');
    request.AddInt32("n", 42);
    request.AddString("text", "forty-two");
    request.AddDouble("x", 0.5);
    return request;
}

// What test-server answers to a request: its fields under 'ECHR'.
BMessage Echoed(const BMessage& request)
{
    // The copy keeps each field and only the code changes: 'ECHO' with n = 42 is expected back as
    // 'ECHR' with n = 42.
    BMessage echoed(request);
    echoed.what = 'ECHR';
    return echoed;
}

void ExpectErrorReply(const BMessage& reply, status_t status, const std::string& reasonPart, bool mayHaveRun)
{
    EXPECT_EQ(reply.what, relay::kErrorReply);
    EXPECT_EQ(reply.CountNames(B_ANY_TYPE), 3);
    bool said = !mayHaveRun;
    EXPECT_EQ(reply.FindBool(relay::kMayHaveRunField, &said), B_OK);
    EXPECT_EQ(said, mayHaveRun);
    int32 found = 0;
    EXPECT_EQ(reply.FindInt32(relay::kStatusField, &found), B_OK);
    EXPECT_EQ(found, status) << status_text(found);
    const char* reason = nullptr;
    ASSERT_EQ(reply.FindString(relay::kReasonField, &reason), B_OK);
    EXPECT_NE(std::string(reason).find(reasonPart), std::string::npos) << reason;
}

// Every case runs with the application thread forwarding alone, and with forwarding loops.
class RelayTest : public ::testing::TestWithParam<const char*> {
protected:
    std::vector<std::string> DaemonArguments() const { return {"--loops", GetParam()}; }
};

TEST_P(RelayTest, WaitingFormsGetTheServersAnswerAtTheTopLevel)
{
    RelaySystem relay(DaemonArguments());
    relay.StartServer(kEcho);
    BMessage request = EchoRequest();
    EXPECT_EQ(Flat(relay.Call(kEcho, request)), Flat(Echoed(request)));

    BMessage reply;
    // This form sends a bare code without fields, so the expected answer is a bare 'ECHR'.
    ASSERT_EQ(relay.Relay(kEcho)->SendMessage('ECHO', &reply), B_OK);
    EXPECT_EQ(Flat(reply), Flat(BMessage('ECHR')));
}

TEST_P(RelayTest, HandlerFormsGetTheServersAnswerAsAReply)
{
    RelaySystem relay(DaemonArguments());
    relay.StartServer(kEcho);
    Collector replies;
    BMessage request = EchoRequest();
    std::unique_ptr<KIVEL_Messenger> messenger = relay.Relay(kEcho);
    ASSERT_EQ(messenger->SendMessage(&request, &replies, B_INFINITE_TIMEOUT), B_OK);
    // Waiting for the first reply before sending the second request fixes the order, so At(0) and
    // At(1) below can be matched to their requests.
    ASSERT_TRUE(replies.WaitFor(1));
    ASSERT_EQ(messenger->SendMessage('ECHO', &replies), B_OK);
    ASSERT_TRUE(replies.WaitFor(2));
    EXPECT_EQ(Flat(replies.At(0)), Flat(Echoed(request)));
    EXPECT_EQ(Flat(replies.At(1)), Flat(BMessage('ECHR')));
    EXPECT_TRUE(replies.WasReply(0));
    EXPECT_TRUE(replies.WasReply(1));
}

TEST_P(RelayTest, UndeliverableRequestsGetTheErrorReply)
{
    RelaySystem relay(DaemonArguments());
    relay.StartServer(kEcho);
    relay.StartServer(kOther);
    auto sendToDaemon = [&](const BMessage& envelope) {
        BMessage sent(envelope);
        BMessage reply;
        BMessenger daemon(relay::kDaemonSignature);
        EXPECT_EQ(daemon.SendMessage(&sent, &reply, B_INFINITE_TIMEOUT, 10000000), B_OK);
        return reply;
    };
    BMessage request('ECHO');
    BMessage noNode(relay::kEnvelope);
    noNode.AddString("ServerSignature", kEcho);
    noNode.AddMessage("ClientMessage", &request);
    BMessage numericSignature(relay::kEnvelope);
    numericSignature.AddString("ServerNode", "localhost");
    numericSignature.AddInt32("ServerSignature", 7);
    numericSignature.AddMessage("ClientMessage", &request);
    BMessage textRequest(relay::kEnvelope);
    textRequest.AddString("ServerNode", "localhost");
    textRequest.AddString("ServerSignature", kEcho);
    textRequest.AddString("ClientMessage", "ECHO");
    BMessage plain('WHAT');
    plain.AddString("ServerSignature", kEcho);

    struct Case {
        const char* name;
        std::function<BMessage()> send;
        status_t status;
        const char* reasonPart;
        bool mayHaveRun; // only a server that had the request may have run it
    };
    const Case cases[] = {
        {"no application with that signature",
         [&] { return relay.Call("application/x-vnd.kivel-test-nobody", request); }, relay::kNoServerStatus,
         "application/x-vnd.kivel-test-nobody", false},
        {"an unknown node", [&] { return relay.Call(kEcho, request, "elsewhere"); }, relay::kUnknownNodeStatus,
         "\"elsewhere\"", false},
        {"no node at all", [&] { return relay.Call(kEcho, request, ""); }, relay::kBadNodeNameStatus,
         "bad node name \"\"", false},
        {"the relay daemon itself", [&] { return relay.Call(relay::kDaemonSignature, request); },
         relay::kSelfStatus, "itself", false},
        {"the relay daemon itself, spelled in capitals",
         [&] { return relay.Call("APPLICATION/X-VND.HDW-KIVEL", request); }, relay::kSelfStatus, "itself", false},
        {"an envelope without its node", [&] { return sendToDaemon(noNode); }, relay::kMalformedEnvelopeStatus,
         "\"ServerNode\"", false},
        {"a signature that is no string", [&] { return sendToDaemon(numericSignature); },
         relay::kMalformedEnvelopeStatus, "\"ServerSignature\"", false},
        {"a request that is no message", [&] { return sendToDaemon(textRequest); },
         relay::kMalformedEnvelopeStatus, "\"ClientMessage\"", false},
        {"a server that dies before answering", [&] { return relay.Call(kOther, BMessage('DIE_')); },
         relay::kServerGoneStatus, kOther, true},
        {"a message that is no envelope", [&] { return sendToDaemon(plain); }, relay::kNotEnvelopeStatus,
         "'WHAT'", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectErrorReply(c.send(), c.status, c.reasonPart, c.mayHaveRun);
    }
    // The daemon serves on after all of them.
    EXPECT_EQ(Flat(relay.Call(kEcho, request)), Flat(BMessage('ECHR')));
}

// A client that names its own signature (a description file that points back at it) would
// get its request in its own queue, which its waiting thread never reads.
TEST_P(RelayTest, ARequestThatWouldReachItsOwnSenderGetsTheErrorReply)
{
    constexpr const char* kSelf = "application/x-vnd.kivel-test-self";
    RelaySystem relay(DaemonArguments());
    PipedChild client(TestAppProgram("relay-self-client"), {kSelf});
    std::string answer = client.ReadLine();
    // rfind from position 0 tests for a prefix: the line has to begin with the error reply's code
    // and then the status number.
    EXPECT_EQ(answer.rfind("'kver' " + std::to_string(relay::kOwnSenderStatus) + " ", 0), 0u) << answer;
    EXPECT_NE(answer.find("the request would reach its own sender"), std::string::npos) << answer;
    EXPECT_EQ(client.Wait(), 0);
    // The daemon serves on.
    relay.StartServer(kEcho);
    EXPECT_EQ(relay.Call(kEcho, BMessage('ECHO')).what, 'ECHR');
}

TEST_P(RelayTest, ARequestTheServerDropsAnswersNoReplyAsItIs)
{
    RelaySystem relay(DaemonArguments());
    relay.StartServer(kEcho);
    BMessage reply = relay.Call(kEcho, BMessage('DROP'));
    EXPECT_EQ(reply.what, static_cast<uint32>(B_NO_REPLY));
    // An empty message tells the server's own silence apart from the relay's error reply, which
    // has two fields.
    EXPECT_TRUE(reply.IsEmpty());
    // A code the server does not know gets the kit's own answer, passed on likewise.
    EXPECT_EQ(relay.Call(kEcho, BMessage('WHAT')).what, static_cast<uint32>(B_MESSAGE_NOT_UNDERSTOOD));
}

TEST_P(RelayTest, ASlowServerHoldsUpOnlyItsOwnRequests)
{
    constexpr const char* kSlow = "application/x-vnd.kivel-test-slow";
    RelaySystem relay(DaemonArguments());
    relay.StartServer(kSlow);
    relay.StartServer(kEcho);
    // Collecting the reply in a handler lets the slow request stay open while this thread makes
    // the calls below.
    Collector slowReplies;
    BMessage slow('SLOW');
    slow.AddInt32("ms", 1000);
    ASSERT_EQ(relay.Relay(kSlow)->SendMessage(&slow, &slowReplies, B_INFINITE_TIMEOUT), B_OK);
    // Another client's requests to another server are all answered while the slow one is not.
    for (int i = 0; i < 20; ++i) {
        BMessage request('ECHO');
        request.AddInt32("i", i);
        ASSERT_EQ(relay.Call(kEcho, request).FindInt32("i"), i);
    }
    // Holds only if the twenty calls finish within the 1000 ms asked of the slow server. If the
    // daemon queued them behind the slow request, its reply would be here already.
    EXPECT_EQ(slowReplies.Count(), 0u);
    ASSERT_TRUE(slowReplies.WaitFor(1));
    EXPECT_EQ(slowReplies.At(0).what, 'ECHR');
}

TEST_P(RelayTest, AClientThatGoesAwayCostsOnlyItsAnswer)
{
    constexpr const char* kHolding = "application/x-vnd.kivel-test-holding";
    RelaySystem relay(DaemonArguments());
    relay.StartServer(kHolding);
    relay.StartServer(kEcho);
    {
        PipedChild client(TestBinDir() + "/relay-vanishing-client", {kHolding, kEcho});
        // The client prints this line only once its echo is back, so the daemon already has the
        // held request. Killing it earlier could lose the request on its way and test nothing.
        ASSERT_EQ(client.ReadLine(), "ready");
        ::kill(client.Pid(), SIGKILL);
        // A child ended by a signal is reported as 128 plus the signal number, here 128 + 9 = 137.
        EXPECT_EQ(client.Wait(), 128 + SIGKILL);
    }
    // The held request is answered now, to a client that is gone; then the daemon serves on.
    EXPECT_EQ(relay.Call(kHolding, BMessage('ECHO')).what, 'ECHR');
    EXPECT_EQ(relay.Call(kEcho, BMessage('ECHO')).what, 'ECHR');
    // Signal 0 is not delivered; the call only tells whether the process still exists.
    EXPECT_EQ(::kill(relay.Daemon(), 0), 0);
}

// The values are passed as text because they become the argument after --loops. Each TEST_P above
// runs once with "0" and once with "3".
INSTANTIATE_TEST_SUITE_P(Loops, RelayTest, ::testing::Values("0", "3"));

} // namespace
