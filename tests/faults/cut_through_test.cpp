// The daemon reads the envelopes of a client whose server it knows as frames, before any
// message is built from them. A hostile client on that road, speaking the wire form itself:
// each envelope it garbles is answered as an envelope read as a message is (the same error
// reply, or the client dropped when its bytes are no message at all), an answer it forges
// reaches nobody, and the daemon serves it and everyone else on afterwards.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>

#include <Message.h>

#include "ChildProcesses.h"
#include "FaultSupport.h"
#include "Frame.h"
#include "message/MessageFrame.h"
#include "message/MessengerAddress.h"
#include "RelayFixture.h"
#include "RelayProtocol.h"

namespace {

using namespace kivel::test;
using namespace kivel::test::faults;
namespace relay = kivel::relay;
namespace platform = kivel::platform;

constexpr const char* kEcho = "application/x-vnd.kivel-cut-echo";

BMessage EchoRequest()
{
    BMessage request('ECHO');
    request.AddInt32("n", 7);
    request.AddString("text", "seven");
    return request;
}

std::string Frame(const BMessage& message, platform::ReplyMode mode, uint64 serial,
                  platform::FrameKind kind = platform::FrameKind::kMessage, uint64 inReplyTo = 0)
{
    platform::FrameHeader header;
    header.kind = kind;
    header.replyMode = mode;
    header.targetPort = PortOf(relay::kDaemonSignature);
    header.targetToken = platform::kPreferredHandlerToken;
    header.serial = serial;
    header.inReplyTo = inReplyTo;
    std::string frame;
    platform::AppendFrame(header, message, frame);
    return frame;
}

std::string WaitingEnvelope(const BMessage& envelope, uint64 serial = 1)
{
    return Frame(envelope, platform::ReplyMode::kWaiting, serial);
}

class CutThroughPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        fDaemon = StartDaemon(fSystem, {});
        fServer = fSystem.StartApp(ServerProgram(), {kEcho}, kEcho);
        ASSERT_TRUE(RelayEchoes(kEcho));
    }

    // A client connection whose loop knows the server already: its first envelope went the
    // road that finds the server, so its next ones may be read as frames.
    RawPeer WarmClient()
    {
        RawPeer client = RawPeer::Connect(SocketOf(fDaemon->Pid()));
        EXPECT_TRUE(client.Valid());
        EXPECT_TRUE(EchoesOn(client));
        return client;
    }

    static bool EchoesOn(RawPeer& client)
    {
        BMessage request = EchoRequest();
        BMessage reply;
        if (!client.Send(WaitingEnvelope(Envelope(kEcho, request))) || !client.ReadMessage(&reply, 10000000))
            return false;
        BMessage echoed(request);
        echoed.what = 'ECHR';
        return Flat(reply) == Flat(echoed);
    }

    IsolatedSystem fSystem;
    std::unique_ptr<Child> fDaemon;
    pid_t fServer = -1;
};

TEST_F(CutThroughPeer, GarbledEnvelopesGetTheErrorReplyOfAnyEnvelope)
{
    BMessage request = EchoRequest();
    BMessage noNode(relay::kEnvelope);
    noNode.AddString(relay::kServerSignatureField, kEcho);
    noNode.AddMessage(relay::kClientMessageField, &request);
    BMessage numericSignature(relay::kEnvelope);
    numericSignature.AddString(relay::kServerNodeField, "localhost");
    numericSignature.AddInt32(relay::kServerSignatureField, 7);
    numericSignature.AddMessage(relay::kClientMessageField, &request);
    BMessage textRequest(relay::kEnvelope);
    textRequest.AddString(relay::kServerNodeField, "localhost");
    textRequest.AddString(relay::kServerSignatureField, kEcho);
    textRequest.AddString(relay::kClientMessageField, "ECHO");
    BMessage plain('WHAT');
    plain.AddString(relay::kServerSignatureField, kEcho);

    struct Case {
        const char* name;
        BMessage envelope;
        status_t status;
        const char* reasonPart;
    };
    const Case cases[] = {
        {"no node", noNode, relay::kMalformedEnvelopeStatus, "\"ServerNode\""},
        {"a signature that is no string", numericSignature, relay::kMalformedEnvelopeStatus, "\"ServerSignature\""},
        {"a request that is no message", textRequest, relay::kMalformedEnvelopeStatus, "\"ClientMessage\""},
        {"another node", Envelope(kEcho, request, "elsewhere"), relay::kUnknownNodeStatus, "\"elsewhere\""},
        {"the daemon itself", Envelope(relay::kDaemonSignature, request), relay::kSelfStatus, "itself"},
        {"a server not running", Envelope("application/x-vnd.kivel-cut-nobody", request), relay::kNoServerStatus,
         "x-vnd.kivel-cut-nobody"},
        {"no envelope at all", plain, relay::kNotEnvelopeStatus, "'WHAT'"},
    };
    RawPeer client = WarmClient();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(client.Send(WaitingEnvelope(c.envelope)));
        BMessage reply;
        ASSERT_TRUE(client.ReadMessage(&reply, 10000000));
        EXPECT_EQ(reply.what, relay::kErrorReply);
        EXPECT_EQ(reply.FindInt32(relay::kStatusField), c.status) << status_text(reply.FindInt32(relay::kStatusField));
        bool mayHaveRun = true;
        EXPECT_EQ(reply.FindBool(relay::kMayHaveRunField, &mayHaveRun), B_OK);
        EXPECT_FALSE(mayHaveRun);
        const char* reason = "";
        reply.FindString(relay::kReasonField, &reason);
        EXPECT_NE(std::string(reason).find(c.reasonPart), std::string::npos) << reason;
        EXPECT_TRUE(EchoesOn(client)) << "the client is served on after it";
    }
}

TEST_F(CutThroughPeer, UnusualEnvelopesAreReadAsAnyEnvelope)
{
    BMessage request = EchoRequest();
    BMessage echoed(request);
    echoed.what = 'ECHR';
    // Of a field with several values the first counts; fields beyond the three are let be.
    BMessage twoSignatures = Envelope(kEcho, request);
    twoSignatures.AddString(relay::kServerSignatureField, "application/x-vnd.kivel-cut-nobody");
    twoSignatures.AddString("Extra", "ignored");
    BMessage capitals = Envelope(kEcho, request, "LOCALHOST");
    // Any node, which is this one while the server runs here.
    BMessage anyNode = Envelope(kEcho, request, "*");

    RawPeer client = WarmClient();
    for (const BMessage* envelope : {&twoSignatures, &capitals, &anyNode}) {
        ASSERT_TRUE(client.Send(WaitingEnvelope(*envelope)));
        BMessage reply;
        ASSERT_TRUE(client.ReadMessage(&reply, 10000000));
        EXPECT_EQ(Flat(reply), Flat(echoed));
    }
    // One that wants no answer is delivered and answers nothing: the next answer read is the
    // next envelope's.
    BMessage unanswered('ECHO');
    unanswered.AddInt32("n", 1);
    ASSERT_TRUE(client.Send(Frame(Envelope(kEcho, unanswered), platform::ReplyMode::kNone, 2)));
    EXPECT_TRUE(EchoesOn(client));
}

TEST_F(CutThroughPeer, AnEnvelopeWhoseRequestIsNoMessageDropsTheClientAlone)
{
    RawPeer client = WarmClient();
    std::string frame = WaitingEnvelope(Envelope(kEcho, EchoRequest()));
    // The nested message's magic, the second in the frame, garbled: the envelope is no message.
    size_t nested = frame.find("KMSG", frame.find("KMSG") + 4);
    ASSERT_NE(nested, std::string::npos);
    frame[nested + 1] = 'X';
    ASSERT_TRUE(client.Send(frame));
    EXPECT_TRUE(client.WaitClosed(10000000)) << "the client was not dropped";
    ASSERT_EQ(::kill(fDaemon->Pid(), 0), 0) << "the daemon died";
    RawPeer other = WarmClient();
    EXPECT_TRUE(EchoesOn(other));
}

TEST_F(CutThroughPeer, AForgedAnswerReachesNobody)
{
    RawPeer client = WarmClient();
    RawPeer victim = WarmClient();
    // Answers under every serial the daemon might have sent a server a request under, from a
    // peer that is no server: none is taken for a request, nor passed to anyone.
    BMessage forged('FAKE');
    for (uint64 serial : {1ull << 63, (1ull << 63) | 1, (1ull << 63) | (1ull << 24), ~0ull})
        ASSERT_TRUE(client.Send(Frame(forged, platform::ReplyMode::kNone, 9, platform::FrameKind::kReply, serial)));
    EXPECT_TRUE(EchoesOn(victim));
    EXPECT_TRUE(EchoesOn(client));
}

// Requests and answers on either side of the size past which a frame is read into a buffer of
// its own, up to many times a ring, come back whole and unchanged.
TEST_F(CutThroughPeer, LargeRequestsAndAnswersComeBackUnchanged)
{
    const size_t sizes[] = {1000, 64 * 1024 - 200, 64 * 1024, 256 * 1024 + 7, 3 * 1024 * 1024};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i * 131 + size);
        BMessage request('ECHO');
        request.AddData("bytes", B_RAW_TYPE, bytes.data(), static_cast<ssize_t>(bytes.size()));
        BMessage echoed(request);
        echoed.what = 'ECHR';
        for (int round = 0; round < 2; ++round) {
            BMessage reply;
            ASSERT_EQ(RelayCall(kEcho, request, &reply), B_OK);
            EXPECT_EQ(Flat(reply), Flat(echoed));
        }
    }
}

// An answer that wants an answer of its own reaches the client, and the server is told at once
// that none comes (B_NO_REPLY), as by a message deleted unanswered, rather than wait for it.
TEST_F(CutThroughPeer, AnAnswerThatAsksForAnAnswerIsToldThatNoneComes)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        BMessage reply;
        ASSERT_EQ(RelayCall(kEcho, BMessage('ASK_'), &reply), B_OK);
        EXPECT_EQ(reply.what, 'QUES');
        ASSERT_EQ(RelayCall(kEcho, BMessage('GOT_'), &reply), B_OK);
        EXPECT_EQ(reply.what, static_cast<uint32>(B_NO_REPLY));
        EXPECT_EQ(reply.FindInt32("status"), B_OK) << status_text(reply.FindInt32("status"));
    }
}

// The connection to a server is kept for the requests read as frames; a server that ends while
// none is open takes its descriptor in the daemon with it all the same.
TEST_F(CutThroughPeer, AServerThatEndsLeavesNoDescriptorBehind)
{
    constexpr const char* kOther = "application/x-vnd.kivel-cut-ending";
    int before = CountFds(fDaemon->Pid());
    ASSERT_GT(before, 0);
    pid_t other = fSystem.StartApp(ServerProgram(), {kOther}, kOther);
    ASSERT_GT(other, 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(RelayEchoes(kOther));
    EXPECT_GT(CountFds(fDaemon->Pid()), before);
    EXPECT_EQ(fSystem.Stop(other, SIGTERM), 0);
    EXPECT_TRUE(WaitUntil([&] { return CountFds(fDaemon->Pid()) <= before; }, 10000000))
        << CountFds(fDaemon->Pid()) << " descriptors, " << before << " before the server";
    EXPECT_TRUE(RelayEchoes(kEcho));
}

TEST_F(CutThroughPeer, AServerThatDiesWithRequestsReadAsFramesIsAnsweredAsGone)
{
    constexpr const char* kOther = "application/x-vnd.kivel-cut-other";
    pid_t other = fSystem.StartApp(ServerProgram(), {kOther}, kOther);
    ASSERT_GT(other, 0);
    RawPeer client = RawPeer::Connect(SocketOf(fDaemon->Pid()));
    ASSERT_TRUE(client.Valid());
    BMessage reply;
    ASSERT_TRUE(client.Send(WaitingEnvelope(Envelope(kOther, EchoRequest()))));
    ASSERT_TRUE(client.ReadMessage(&reply, 10000000));
    ASSERT_EQ(reply.what, 'ECHR');
    // Known now: this one is read as a frame, and the server dies with it.
    ASSERT_TRUE(client.Send(WaitingEnvelope(Envelope(kOther, BMessage('DIE_')), 2)));
    ASSERT_TRUE(client.ReadMessage(&reply, 10000000));
    EXPECT_EQ(reply.what, relay::kErrorReply);
    EXPECT_EQ(reply.FindInt32(relay::kStatusField), relay::kServerGoneStatus);
    bool mayHaveRun = false;
    EXPECT_EQ(reply.FindBool(relay::kMayHaveRunField, &mayHaveRun), B_OK);
    EXPECT_TRUE(mayHaveRun);
    EXPECT_TRUE(EchoesOn(client));
}

} // namespace
