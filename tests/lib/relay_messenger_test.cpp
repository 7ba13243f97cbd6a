// KIVEL_Messenger: the envelope each of its four sends builds, and the statuses it hands back.
// A looper of this process stands in for the relay daemon and keeps what it receives.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Handler.h>
#include <Looper.h>
#include <Message.h>
#include <Messenger.h>
#include <kivel.h>

#include "ChildProcesses.h"
#include "RelayProtocol.h"

namespace {

using kivel::relay::kDaemonSignature;

constexpr uint32 kAck = 'ACK_';

// Keeps a copy of each message it gets; answers each with kAck unless told to keep quiet.
class Recorder : public BHandler {
public:
    // `answers` picks the role for the recorder's whole life: true stands in for a live daemon,
    // false for one that takes a request and leaves the sender waiting.
    explicit Recorder(bool answers = true) : BHandler("recorder"), fAnswers(answers) {}

    // Runs on the looper's thread while the test reads from its own. The answer goes out before
    // the copy is recorded, so a waiting send can return before the message is in `fReceived`;
    // this is why tests read through At, which waits.
    void MessageReceived(BMessage* message) override
    {
        if (fAnswers) {
            BMessage ack(kAck);
            message->SendReply(&ack);
        } else {
            // Detaching keeps the looper from deleting the message after this call. Deleting a
            // message whose sender still waits makes the kit send a B_NO_REPLY answer, and the
            // timeout case would then see a reply instead of B_TIMED_OUT. `message` stays valid
            // for the copy below because `fKept` now owns it.
            fKept.emplace_back(Looper()->DetachCurrentMessage()); // never answered while we run
        }
        std::lock_guard lock(fMutex);
        fReceived.push_back(*message);
        fArrived.notify_all();
    }

    // The `index`th message, once it has come (within five seconds).
    BMessage At(size_t index)
    {
        // Indexes count from zero over the recorder's whole life and messages are not removed, so
        // the third send of a test is At(2), however often earlier ones were read.
        std::unique_lock lock(fMutex);
        bool arrived = fArrived.wait_for(lock, std::chrono::seconds(5), [&] { return fReceived.size() > index; });
        // EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT. On a
        // timeout the caller gets an empty message, and its own comparisons then fail as well.
        EXPECT_TRUE(arrived) << "message " << index << " never came";
        return arrived ? fReceived[index] : BMessage();
    }

private:
    bool fAnswers;
    std::vector<std::unique_ptr<BMessage>> fKept;
    std::mutex fMutex;
    std::condition_variable fArrived;
    std::vector<BMessage> fReceived;
};

// A running looper with one handler, gone with the test.
class LooperWith {
public:
    // The handler is only borrowed and must outlive this object. It is attached before Run, so the
    // loop has its handler from the first message on.
    explicit LooperWith(BHandler* handler) : fLooper(new BLooper("test looper")), fHandler(handler)
    {
        fLooper->Lock();
        fLooper->AddHandler(fHandler);
        fLooper->Unlock();
        fLooper->Run();
    }
    ~LooperWith() { Quit(); }
    void Quit()
    {
        // Makes a second call harmless: a test may quit early to get a dead target, and the
        // destructor calls this again.
        if (fLooper == nullptr)
            return;
        fLooper->Lock();
        // A looper deletes the handlers still attached to it when it goes. The recorder belongs to
        // the test, so it must be taken off first.
        fLooper->RemoveHandler(fHandler);
        // Quit needs the looper locked and also deletes it, so there is no Unlock or delete here,
        // and the pointer is cleared next.
        fLooper->Quit();
        fLooper = nullptr;
    }
    BMessenger Messenger() const { return BMessenger(fHandler); }

private:
    BLooper* fLooper;
    BHandler* fHandler;
};

// Gives a message as its flattened bytes, so that two messages can be compared whole, with field
// names, types, order and data, by comparing strings.
std::string Flat(const BMessage& message)
{
    std::string bytes(static_cast<size_t>(message.FlattenedSize()), '\0');
    EXPECT_EQ(message.Flatten(bytes.data(), static_cast<ssize_t>(bytes.size())), B_OK);
    return bytes;
}

// An envelope is 'kvrq' with exactly the node, the signature and a copy of the request.
void ExpectEnvelope(const BMessage& envelope, const char* node, const char* signature, const BMessage& request)
{
    EXPECT_EQ(envelope.what, kivel::relay::kEnvelope);
    // Together with the loop below this rules out extra fields: three names in all, each matched
    // by position, type and a count of one. A field added to the envelope, or a changed order,
    // fails here.
    EXPECT_EQ(envelope.CountNames(B_ANY_TYPE), 3);
    const char* names[] = {"ServerNode", "ServerSignature", "ClientMessage"};
    const type_code types[] = {B_STRING_TYPE, B_STRING_TYPE, B_MESSAGE_TYPE};
    for (int32 i = 0; i < 3; ++i) {
        char* name = nullptr;
        type_code type = 0;
        int32 count = 0;
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(envelope.GetInfo(B_ANY_TYPE, i, &name, &type, &count), B_OK);
        EXPECT_STREQ(name, names[i]);
        EXPECT_EQ(type, types[i]);
        EXPECT_EQ(count, 1);
    }
    const char* found = nullptr;
    ASSERT_EQ(envelope.FindString("ServerNode", &found), B_OK);
    EXPECT_STREQ(found, node);
    ASSERT_EQ(envelope.FindString("ServerSignature", &found), B_OK);
    EXPECT_STREQ(found, signature);
    BMessage inner;
    ASSERT_EQ(envelope.FindMessage("ClientMessage", &inner), B_OK);
    EXPECT_EQ(inner.what, request.what);
    // Comparing bytes covers the nested message and the order of fields too, which checking single
    // fields would miss.
    EXPECT_EQ(Flat(inner), Flat(request));
}

// Mixes a number, a string and a message within the message, so that a copy which loses a type or
// a level of nesting shows up in ExpectEnvelope.
BMessage SampleRequest()
{
    BMessage request('FACT');
    request.AddInt32("FactorialArg", 20);
    request.AddString("note", "twenty");
    BMessage nested('NEST');
    nested.AddDouble("x", 1.5);
    request.AddMessage("nested", &nested);
    return request;
}

// The recorders are declared before the loopers and so are destroyed after them. Each looper can
// then detach its handler and stop before that handler goes away.
class RelayMessengerTest : public ::testing::Test {
protected:
    Recorder fDaemon;
    Recorder fReplies;
    LooperWith fDaemonLooper{&fDaemon};
    LooperWith fReplyLooper{&fReplies};
};

TEST_F(RelayMessengerTest, EachFormWrapsItsRequestInAnEnvelope)
{
    KIVEL_Messenger relay(fDaemonLooper.Messenger(), "node-a", "application/x-vnd.test-sig");
    BMessage request = SampleRequest();
    struct Form {
        const char* name;
        BMessage expected; // what the envelope must carry
        std::function<status_t(BMessage* reply)> send;
        bool waits;
    };
    // The two code forms must arrive as a bare message with that code and no fields, the two
    // message forms as a full copy of `request`. `waits` says whether the answer lands in `reply`
    // or at `fReplies`.
    std::vector<Form> forms = {
        {"code, reply handler", BMessage('CODE'),
         [&](BMessage*) { return relay.SendMessage('CODE', &fReplies); }, false},
        {"code, reply message", BMessage('CODE'),
         [&](BMessage* reply) { return relay.SendMessage('CODE', reply); }, true},
        {"message, reply message", request,
         [&](BMessage* reply) { return relay.SendMessage(&request, reply, B_INFINITE_TIMEOUT, B_INFINITE_TIMEOUT); },
         true},
        {"message, reply handler", request,
         [&](BMessage*) { return relay.SendMessage(&request, &fReplies, B_INFINITE_TIMEOUT); }, false},
    };
    // Counts only answers that went to the handler. Forms 0 and 3 use it, so they read At(0) and
    // At(1) of `fReplies`, while their envelopes are at 0 and 3 of `fDaemon`.
    size_t handlerReplies = 0;
    for (size_t i = 0; i < forms.size(); ++i) {
        SCOPED_TRACE(forms[i].name);
        BMessage reply;
        ASSERT_EQ(forms[i].send(&reply), B_OK);
        ExpectEnvelope(fDaemon.At(i), "node-a", "application/x-vnd.test-sig", forms[i].expected);
        // The answer to the envelope is the answer to the send, wherever the form puts it.
        EXPECT_EQ(forms[i].waits ? reply.what : fReplies.At(handlerReplies++).what, kAck);
    }
}

TEST_F(RelayMessengerTest, TheCallersRequestStaysTheCallersAndCanBeRefilled)
{
    KIVEL_Messenger relay(fDaemonLooper.Messenger(), "node", "application/x-vnd.test-sig");
    BMessage request = SampleRequest();
    // Taken before any send and compared after both message forms, so a send that added to or
    // altered the caller's message would show.
    const std::string before = Flat(request);
    BMessage reply;
    ASSERT_EQ(relay.SendMessage(&request, &reply, B_INFINITE_TIMEOUT, B_INFINITE_TIMEOUT), B_OK);
    ASSERT_EQ(relay.SendMessage(&request, &fReplies, B_INFINITE_TIMEOUT), B_OK);
    EXPECT_EQ(Flat(request), before);

    // MakeEmpty drops the fields but leaves `what`, so the refilled request is still expected as
    // 'FACT'. Its envelope is At(2), after the two sends above.
    request.MakeEmpty();
    request.AddInt32("FactorialArg", 5);
    ASSERT_EQ(relay.SendMessage(&request, &reply, B_INFINITE_TIMEOUT, B_INFINITE_TIMEOUT), B_OK);
    BMessage refilled('FACT');
    refilled.AddInt32("FactorialArg", 5);
    ExpectEnvelope(fDaemon.At(2), "node", "application/x-vnd.test-sig", refilled);
}

TEST_F(RelayMessengerTest, StringsAndTheDaemonMessengerAreCopiedAtConstruction)
{
    auto node = std::make_unique<char[]>(16);
    auto signature = std::make_unique<char[]>(64);
    std::strcpy(node.get(), "node-b");
    std::strcpy(signature.get(), "application/x-vnd.test-copy");
    auto daemon = std::make_unique<BMessenger>(fDaemonLooper.Messenger());
    KIVEL_Messenger relay(*daemon, node.get(), signature.get());
    // Overwriting before freeing makes a kept pointer show up as wrong text instead of perhaps
    // still reading the old string. The last byte of each buffer stays zero, so such text would
    // still end.
    std::memset(node.get(), 'X', 15);
    std::memset(signature.get(), 'Y', 63);
    node.reset();
    signature.reset();
    daemon.reset();

    BMessage reply;
    ASSERT_EQ(relay.SendMessage('CODE', &reply), B_OK);
    ExpectEnvelope(fDaemon.At(0), "node-b", "application/x-vnd.test-copy", BMessage('CODE'));
}

// Sends through messengers to different servers, one after the other on one thread, each carry
// their own messenger's names and only their own request, whichever form went before.
TEST_F(RelayMessengerTest, MessengersTakenInTurnOnOneThreadEachNameTheirOwnServer)
{
    KIVEL_Messenger first(fDaemonLooper.Messenger(), "node-a", "application/x-vnd.test-first");
    KIVEL_Messenger second(fDaemonLooper.Messenger(), "a-longer-node-name", "application/x-vnd.test-second");
    // Shares its node with `first` and its signature with `second`, so a mix-up in just one of the
    // two names is caught.
    KIVEL_Messenger sameNode(fDaemonLooper.Messenger(), "node-a", "application/x-vnd.test-second");
    BMessage request = SampleRequest();
    struct Send {
        const KIVEL_Messenger& relay;
        const char* node;
        const char* signature;
        bool withRequest;
    };
    // The order matters: the node name goes from 6 characters to 18 and back, sends with and
    // without a request alternate, and `sameNode` is used twice running. Anything left over from
    // the send before would turn up in the next envelope.
    const Send sends[] = {
        {first, "node-a", "application/x-vnd.test-first", true},
        {second, "a-longer-node-name", "application/x-vnd.test-second", false},
        {first, "node-a", "application/x-vnd.test-first", false},
        {sameNode, "node-a", "application/x-vnd.test-second", true},
        {sameNode, "node-a", "application/x-vnd.test-second", false},
        {second, "a-longer-node-name", "application/x-vnd.test-second", true},
    };
    for (size_t i = 0; i < std::size(sends); ++i) {
        SCOPED_TRACE(i);
        BMessage reply;
        status_t status = sends[i].withRequest
                              ? sends[i].relay.SendMessage(&request, &reply, B_INFINITE_TIMEOUT, B_INFINITE_TIMEOUT)
                              : sends[i].relay.SendMessage('CODE', &reply);
        ASSERT_EQ(status, B_OK);
        ExpectEnvelope(fDaemon.At(i), sends[i].node, sends[i].signature,
                       sends[i].withRequest ? request : BMessage('CODE'));
    }
}

TEST_F(RelayMessengerTest, EmptyNodeAndSignatureTravelAsEmptyStrings)
{
    KIVEL_Messenger relay(fDaemonLooper.Messenger(), "", "");
    BMessage reply;
    ASSERT_EQ(relay.SendMessage('CODE', &reply), B_OK);
    // The envelope check still asks for three fields, so an empty name must be present as an empty
    // string and not be left out.
    ExpectEnvelope(fDaemon.At(0), "", "", BMessage('CODE'));
}

// Every status the platform's send returns comes back unchanged, through each form.
TEST(RelayMessengerStatusTest, ThePlatformsStatusComesBackUnchanged)
{
    Recorder silent(false);
    LooperWith silentLooper(&silent);
    Recorder gone;
    LooperWith goneLooper(&gone);
    // Taken while the handler still has its looper, so the messenger has a real target; quitting
    // afterwards is what makes it stale.
    BMessenger goneTarget = goneLooper.Messenger();
    goneLooper.Quit();

    // A relay daemon that ran and has stopped.
    kivel::test::IsolatedSystem system;
    pid_t daemon = system.StartApp(kivel::test::BinDir() + "/kiveld", {}, kDaemonSignature);
    // Aimed while the daemon is up, then the daemon is stopped. This differs from "never aimed",
    // where the messenger had no target at all.
    BMessenger stoppedDaemon(kDaemonSignature);
    ASSERT_EQ(system.Stop(daemon, SIGTERM), 0);

    struct Case {
        const char* name;
        BMessenger target;
        bigtime_t replyTimeout;
        status_t expected;
    };
    // Timeouts are in microseconds, so the silent case waits 20 ms. The others can wait without
    // limit because they are expected to fail at the send.
    const Case cases[] = {
        {"never aimed", BMessenger(), B_INFINITE_TIMEOUT, B_BAD_PORT_ID},
        {"its looper gone", goneTarget, B_INFINITE_TIMEOUT, B_BAD_PORT_ID},
        {"no answer in time", silentLooper.Messenger(), 20000, B_TIMED_OUT},
        {"the relay daemon gone", stoppedDaemon, B_INFINITE_TIMEOUT, B_BAD_PORT_ID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KIVEL_Messenger relay(c.target, "node", "application/x-vnd.test-sig");
        BMessage request('FACT');
        BMessage reply;
        EXPECT_EQ(relay.SendMessage(&request, &reply, B_INFINITE_TIMEOUT, c.replyTimeout), c.expected);
        // ... which is what the platform's own send to that target says.
        BMessenger plain(c.target);
        EXPECT_EQ(plain.SendMessage(&request, &reply, B_INFINITE_TIMEOUT, c.replyTimeout), c.expected);
        // Leaves out the silent target: the code form with a reply message takes no timeout and
        // would wait there for good, and the handler forms do not wait for an answer, so they
        // could not time out.
        if (c.replyTimeout == B_INFINITE_TIMEOUT) {
            // The forms that do not wait fail the same way, all but the timeout that only a
            // waiting send has.
            Recorder replies;
            // Gives the reply handler a looper of its own, so that the status can only come from
            // the dead target.
            LooperWith replyLooper(&replies);
            EXPECT_EQ(relay.SendMessage(&request, &replies, B_INFINITE_TIMEOUT), c.expected);
            EXPECT_EQ(relay.SendMessage('CODE', &replies), c.expected);
            EXPECT_EQ(relay.SendMessage('CODE', &reply), c.expected);
        }
    }
}

} // namespace
