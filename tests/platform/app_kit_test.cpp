// The application kit across processes and threads: sends and replies, timeouts, peers that
// drop, die or send garbage, the roster, launch modes and the loop's order at start.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <set>
#include <thread>
#include <unistd.h>

#include <Application.h>
#include <Handler.h>
#include <Looper.h>
#include <Message.h>
#include <Messenger.h>
#include <Roster.h>

#include "ChildProcesses.h"

using kivel::test::IsolatedSystem;

namespace {

// These tests start small server programs in a runtime directory of their own and talk to them
// through BMessenger, by signature. The four-letter codes tell the server how to behave: echo,
// drop, delay, die or ask back. What the server saw is learned from its replies, its exit status
// or a file it wrote. Synchronous sends are checked in the sending thread, and asynchronous
// answers go to a Collector on a looper, where the test waits for a number of them. The last two
// tests do without a server and send between threads of this process.
constexpr const char* kServer = "application/x-vnd.test-server";

std::string ServerProgram()
{
    return kivel::test::TestBinDir() + "/test-server";
}

// A handler that keeps what it receives, for tests that wait for an asynchronous answer.
class Collector : public BHandler {
public:
    void MessageReceived(BMessage* message) override
    {
        // The looper's thread adds messages while the test's thread waits and reads, so both sides
        // take this lock.
        std::lock_guard lock(fMutex);
        fReceived.push_back(*message);
        fArrived.notify_all();
    }

    // The count is the total since the collector was made, not the number of new messages: after
    // six have come, waiting for the next one means WaitFor(7). Messages that came before the call
    // count as well, so none is missed. The timeout is in microseconds, 5 seconds unless given,
    // and false means it ran out.
    bool WaitFor(size_t count, bigtime_t timeout = 5000000)
    {
        std::unique_lock lock(fMutex);
        return fArrived.wait_for(lock, std::chrono::microseconds(timeout),
                                 [&] { return fReceived.size() >= count; });
    }

    // Returns a copy, because a later push_back may move the stored messages. An index not yet
    // received throws, so WaitFor comes first.
    BMessage At(size_t index)
    {
        std::lock_guard lock(fMutex);
        return fReceived.at(index);
    }

private:
    std::mutex fMutex;
    std::condition_variable fArrived;
    std::vector<BMessage> fReceived;
};

class AppKitTest : public ::testing::Test {
protected:
    // Starts the program under the signature and returns a messenger to it. fServer holds the
    // process started last, so a second call replaces the first one's pid. The check is an EXPECT
    // because a fatal assertion cannot be used in a function that returns a value.
    BMessenger StartServer(const char* signature = kServer)
    {
        fServer = fSystem.StartApp(ServerProgram(), {signature}, signature);
        status_t status;
        BMessenger messenger(signature, -1, &status);
        EXPECT_EQ(status, B_OK);
        return messenger;
    }

    IsolatedSystem fSystem;
    pid_t fServer = -1;
};

TEST_F(AppKitTest, SynchronousSendGetsTheReplyWithItsFields)
{
    BMessenger server = StartServer();
    EXPECT_TRUE(server.IsValid());
    EXPECT_FALSE(server.IsTargetLocal());
    // The same messenger serves three rounds, and the round number in the reply would show an
    // answer left over from an earlier one.
    for (int32 round = 0; round < 3; ++round) {
        BMessage request('ECHO');
        request.AddInt32("round", round);
        request.AddString("text", "hello");
        BMessage reply;
        ASSERT_EQ(server.SendMessage(&request, &reply), B_OK);
        EXPECT_EQ(reply.what, static_cast<uint32>('ECHR'));
        EXPECT_EQ(reply.FindInt32("round"), round);
        const char* text = nullptr;
        ASSERT_EQ(reply.FindString("text", &text), B_OK);
        EXPECT_STREQ(text, "hello");
        EXPECT_TRUE(reply.IsReply());
        EXPECT_TRUE(reply.IsSourceRemote());
    }
}

TEST_F(AppKitTest, ServerAnswersThatNoOneUnderstoodAnUnknownCode)
{
    BMessenger server = StartServer();
    BMessage reply;
    // Not being understood is itself an answer, so the send returns B_OK and the verdict is in the
    // reply's code.
    ASSERT_EQ(server.SendMessage('WHAT', &reply), B_OK);
    EXPECT_EQ(reply.what, static_cast<uint32>(B_MESSAGE_NOT_UNDERSTOOD));
}

TEST_F(AppKitTest, DroppedMessageAnswersNoReply)
{
    BMessenger server = StartServer();
    // The reply starts out with an old code and field, so the test sees that the send clears both
    // even when no answer comes.
    BMessage reply('OLD_');
    reply.AddDouble("Result", 1.0);
    ASSERT_EQ(server.SendMessage('DROP', &reply), B_OK);
    EXPECT_EQ(reply.what, static_cast<uint32>(B_NO_REPLY));
    EXPECT_FALSE(reply.HasDouble("Result"));
}

TEST_F(AppKitTest, ReplyTimeoutReturnsTimedOutAndTheConnectionStaysUsable)
{
    BMessenger server = StartServer();
    BMessage slow('SLOW');
    slow.AddInt32("ms", 400);
    BMessage reply;
    bigtime_t start = system_time();
    // The third argument limits delivery, the fourth the wait for the reply: 50 ms here, while the
    // server is asked to take 400 ms. The 350 ms bound below lies under those 400, so a send that
    // sat out the slow answer would fail it.
    EXPECT_EQ(server.SendMessage(&slow, &reply, B_INFINITE_TIMEOUT, 50000), B_TIMED_OUT);
    EXPECT_LT(system_time() - start, 350000);
    EXPECT_EQ(reply.what, static_cast<uint32>(B_NO_REPLY));

    // The answer to the slow request may still arrive on the connection; the field "after" proves
    // that this send got its own answer and not that one.
    BMessage echo('ECHO');
    echo.AddInt32("after", 1);
    ASSERT_EQ(server.SendMessage(&echo, &reply), B_OK);
    EXPECT_EQ(reply.FindInt32("after"), 1);
}

TEST_F(AppKitTest, TargetDyingMidWaitGivesAnErrorNotAHang)
{
    BMessenger server = StartServer();
    BMessage reply;
    bigtime_t start = system_time();
    // This send names no timeout, so it returns only because the kit notices the death of the
    // process it waits for. The second send below covers the other case, a target already dead
    // before the send.
    EXPECT_EQ(server.SendMessage('DIE_', &reply), B_BAD_PORT_ID);
    EXPECT_LT(system_time() - start, 3000000);
    // The server's exit status of 3 shows that it ended through its own code rather than by a
    // signal.
    EXPECT_EQ(fSystem.Wait(fServer), 3);
    EXPECT_FALSE(server.IsValid());
    EXPECT_EQ(server.SendMessage('ECHO', &reply), B_BAD_PORT_ID);
}

TEST_F(AppKitTest, DetachedMessageCanBeAnsweredLater)
{
    BMessenger server = StartServer();
    BMessage lateReply;
    status_t lateStatus = B_ERROR;
    std::atomic<bool> answered{false}; // the reply and status are read once the thread is done
    std::thread late([&] {
        BMessage request('LATE');
        request.AddString("who", "late");
        lateStatus = server.SendMessage(&request, &lateReply);
        answered = true;
    });
    // The late answer is sent when the next message arrives; keep sending until it came.
    BMessage reply;
    // The late request comes from another thread and may reach the server after the first echo, so
    // one echo is not enough. Up to 200 rounds with 5 ms pauses give it at least a second.
    for (int i = 0; i < 200 && !answered; ++i) {
        ASSERT_EQ(server.SendMessage('ECHO', &reply), B_OK);
        ::usleep(5000);
    }
    late.join();
    EXPECT_EQ(lateStatus, B_OK);
    const char* who = nullptr;
    ASSERT_EQ(lateReply.FindString("who", &who), B_OK);
    EXPECT_STREQ(who, "late");
}

TEST_F(AppKitTest, AReplyCanWaitForItsOwnAnswer)
{
    BMessenger server = StartServer();
    BMessage question;
    ASSERT_EQ(server.SendMessage('ASK_', &question), B_OK);
    EXPECT_EQ(question.what, static_cast<uint32>('QUES'));
    EXPECT_TRUE(question.IsReply());
    EXPECT_TRUE(question.IsSourceWaiting());
    BMessage answer('ANSW');
    answer.AddString("text", "forty-two");
    // The question came as a reply and is answered like a request. A message takes one answer, so
    // the second SendReply is refused and the server sees the first.
    ASSERT_EQ(question.SendReply(&answer), B_OK);
    EXPECT_EQ(question.SendReply(&answer), B_DUPLICATE_REPLY);

    BMessage got;
    // This asks the server what came back for its question: the reply bears the code and text of
    // the answer, with the status the server's own wait ended with.
    ASSERT_EQ(server.SendMessage('GOT_', &got), B_OK);
    EXPECT_EQ(got.what, static_cast<uint32>('ANSW'));
    EXPECT_EQ(got.FindInt32("status"), B_OK);
    const char* text = nullptr;
    ASSERT_EQ(got.FindString("text", &text), B_OK);
    EXPECT_STREQ(text, "forty-two");

    // A question left unanswered answers the server with B_NO_REPLY when it goes.
    {
        BMessage ignored;
        ASSERT_EQ(server.SendMessage('ASK_', &ignored), B_OK);
        EXPECT_TRUE(ignored.IsSourceWaiting());
    }
    ASSERT_EQ(server.SendMessage('GOT_', &got), B_OK);
    EXPECT_EQ(got.what, static_cast<uint32>(B_NO_REPLY));
}

// A reply message that holds a question still owed an answer, given to another send, takes
// that send's answer; the question it held goes then, and answers its server B_NO_REPLY.
TEST_F(AppKitTest, AQuestionHeldInAReplyGivenToAnotherSendAnswersNoReply)
{
    BMessenger asker = StartServer();
    // A second process, so the answer that overwrites the question comes from a different peer
    // than the one still waiting.
    BMessenger other = StartServer("application/x-vnd.test-other");
    BMessage held;
    ASSERT_EQ(asker.SendMessage('ASK_', &held), B_OK);
    ASSERT_TRUE(held.IsSourceWaiting());

    ASSERT_EQ(other.SendMessage('ECHO', &held), B_OK);
    EXPECT_EQ(held.what, static_cast<uint32>('ECHR'));
    EXPECT_FALSE(held.IsSourceWaiting());
    BMessage got;
    ASSERT_EQ(asker.SendMessage('GOT_', &got), B_OK);
    EXPECT_EQ(got.what, static_cast<uint32>(B_NO_REPLY));
    EXPECT_EQ(got.FindInt32("status"), B_OK);
}

TEST_F(AppKitTest, AsynchronousRepliesReachTheNamedHandler)
{
    BMessenger server = StartServer();
    // Quit destroys a looper, so it is made with new and not deleted by the test.
    BLooper* looper = new BLooper("replies");
    auto* collector = new Collector;
    looper->AddHandler(collector);
    looper->Run();

    for (int32 i = 0; i < 5; ++i) {
        BMessage request('ECHO');
        request.AddInt32("i", i);
        // With a handler as the reply target the send does not wait; the answer is delivered later
        // on the looper's thread.
        ASSERT_EQ(server.SendMessage(&request, collector), B_OK);
    }
    // A message the server drops still tells the handler that no answer will come.
    ASSERT_EQ(server.SendMessage('DROP', collector), B_OK);
    // Five echoes and one notice for the dropped message make six. They are expected in the order
    // of the sends, so the notice is at index 5.
    ASSERT_TRUE(collector->WaitFor(6));
    for (int32 i = 0; i < 5; ++i) {
        EXPECT_EQ(collector->At(static_cast<size_t>(i)).what, static_cast<uint32>('ECHR'));
        EXPECT_EQ(collector->At(static_cast<size_t>(i)).FindInt32("i"), i);
    }
    EXPECT_EQ(collector->At(5).what, static_cast<uint32>(B_NO_REPLY));

    // A server that dies with a request open: the handler hears of it too.
    ASSERT_EQ(server.SendMessage('DIE_', collector), B_OK);
    ASSERT_TRUE(collector->WaitFor(7));
    BMessage notice = collector->At(6);
    EXPECT_EQ(notice.what, static_cast<uint32>(B_NO_REPLY));
    // The notice has the same code as the one for a dropped message; "be:error" tells that the
    // target died.
    EXPECT_EQ(notice.FindInt32("be:error"), B_BAD_PORT_ID);

    // The looper must be locked to remove a handler and to quit. The collector is detached first
    // and deleted last, so no message can reach it while it is destroyed.
    ASSERT_TRUE(looper->Lock());
    looper->RemoveHandler(collector);
    looper->Quit();
    delete collector;
}

// Answers come back on the connection the message went on, to the process that sent it: a
// reply target that is a handler of another process, or a handler that is gone, cannot take
// them, and a send and a reply refuse it alike instead of handing the answers to someone else.
TEST_F(AppKitTest, AReplyTargetAnswersCannotReachIsRefusedBySendsAndRepliesAlike)
{
    // Answers 'ASK_' with an 'ANSR' whose answers go to `replyTo`; when that is refused, with a
    // plain 'PLAN', so the sender learns that the refused reply left the message unanswered.
    class Answerer : public BHandler {
    public:
        void MessageReceived(BMessage* message) override
        {
            if (message->what != 'ASK_') {
                BHandler::MessageReceived(message);
                return;
            }
            BMessage answer('ANSR');
            status = message->SendReply(&answer, replyTo);
            if (status != B_OK)
                message->SendReply('PLAN');
        }
        // The looper's thread and the test's thread share these two fields, so the test touches
        // them only with the looper locked.
        BMessenger replyTo;
        status_t status = B_ERROR;
    };

    BMessenger server = StartServer();
    BLooper* looper = new BLooper("answering");
    auto* answerer = new Answerer;
    auto* collector = new Collector;
    auto* gone = new BHandler("gone");
    looper->AddHandler(answerer);
    looper->AddHandler(collector);
    looper->AddHandler(gone);
    looper->Run();
    // The messenger is made while the handler is still attached and keeps naming it after the
    // handler is removed and deleted. Made afterwards, it would have no handler to name.
    BMessenger goneMessenger(gone);
    ASSERT_TRUE(looper->Lock());
    looper->RemoveHandler(gone);
    looper->Unlock();
    delete gone;

    struct Case {
        const char* what;
        BMessenger replyTo;
        // The one status is expected twice: from the send to the server and from the answerer's
        // SendReply.
        status_t expected;
    };
    const Case cases[] = {
        {"a handler of another process", server, B_BAD_HANDLER},
        {"a handler of this process that is gone", goneMessenger, B_BAD_HANDLER},
        {"a handler of this process", BMessenger(collector), B_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BMessage request('ECHO');
        // In the last case the echo goes to the collector, whose contents are not examined; the
        // status is what counts here.
        EXPECT_EQ(server.SendMessage(&request, c.replyTo), c.expected);

        ASSERT_TRUE(looper->Lock());
        answerer->replyTo = c.replyTo;
        answerer->status = B_ERROR; // so that no case reads the status of the one before
        looper->Unlock();
        BMessage reply;
        ASSERT_EQ(BMessenger(answerer).SendMessage('ASK_', &reply), B_OK);
        // With the server as reply target, for example, SendReply gives B_BAD_HANDLER, the
        // answerer falls back to its plain reply, and this waiting send receives 'PLAN'.
        EXPECT_EQ(reply.what, static_cast<uint32>(c.expected == B_OK ? 'ANSR' : 'PLAN'));
        // The answer wakes this thread inside SendReply, before the answerer has its status;
        // the looper stays locked until MessageReceived returns, so locking it waits for that.
        ASSERT_TRUE(looper->Lock());
        status_t status = answerer->status;
        looper->Unlock();
        EXPECT_EQ(status, c.expected);
    }

    ASSERT_TRUE(looper->Lock());
    looper->RemoveHandler(answerer);
    looper->RemoveHandler(collector);
    looper->Quit();
    delete answerer;
    delete collector;
}

TEST_F(AppKitTest, ConnectionLoopersHandleTheirCommandOffTheApplicationThread)
{
    // Started directly, since StartServer passes no arguments beyond the signature.
    fServer = fSystem.StartApp(ServerProgram(), {kServer, "--loopers", "3"}, kServer);
    app_info info;
    ASSERT_EQ(be_roster->GetAppInfo(kServer, &info), B_OK);
    BMessenger server(kServer);
    // Several threads, so several connections: each is read by one of the loopers.
    std::vector<std::thread> clients;
    std::mutex mutex;
    std::set<int32> threads;
    std::atomic<int> failures{0};
    for (int c = 0; c < 6; ++c) {
        clients.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                BMessage reply;
                if (server.SendMessage('WHO_', &reply) != B_OK || reply.what != 'ECHR') {
                    // Failures are counted here and checked after the join. Skipping the rest
                    // keeps a reply without a "thread" field from adding a false 0 to the set.
                    ++failures;
                    continue;
                }
                std::lock_guard lock(mutex);
                threads.insert(reply.FindInt32("thread"));
            }
            // Other messages still reach the application object.
            BMessage echo('ECHO');
            echo.AddInt32("n", 7);
            BMessage reply;
            if (server.SendMessage(&echo, &reply) != B_OK || reply.FindInt32("n") != 7)
                ++failures;
        });
    }
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(failures.load(), 0);
    // Three loopers are asked for, but two distinct ids already show that the connections are
    // shared out. Had the application's own thread handled the command, its id would be in the
    // set.
    EXPECT_GE(threads.size(), 2u);
    EXPECT_EQ(threads.count(info.thread), 0u) << "the application thread answered";
}

TEST_F(AppKitTest, GarbageFromAPeerDropsOnlyThatPeer)
{
    BMessenger server = StartServer();
    app_info info;
    ASSERT_EQ(be_roster->GetAppInfo(kServer, &info), B_OK);
    std::string socketPath = kivel::test::SocketOf(fSystem.RuntimeDir(), info.team);
    ASSERT_FALSE(socketPath.empty());

    // The first four bytes are a little-endian length. 0x7fffffff is 2147483647; 0x30 is 48, the
    // number of bytes that follow; 0x28 is 40, which is 4 + 32 + the 4 of "junk". So the last two
    // are complete and must be refused for their contents. The explicit sizes are needed because a
    // plain C string would end at the first zero byte.
    const std::vector<std::string> garbage = {
        std::string("\xff\xff\xff\x7f", 4) + "huge length",            // over every limit
        std::string("\x30\x00\x00\x00", 4) + std::string(48, '\x01'), // a header of nonsense
        std::string("\x28\x00\x00\x00", 4) + std::string("\x01\x01\x01\x00", 4)
            + std::string(32, '\0') + "junk",                          // a frame, not a message
    };
    for (const std::string& bytes : garbage) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and at most one byte less than the array is copied, so the path
        // stays terminated.
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        char byte;
        // This blocks until the server closes the connection: 0 is an orderly close, -1 a reset,
        // and a positive count would mean the server had answered the garbage.
        EXPECT_LE(::recv(fd, &byte, 1, 0), 0) << "the peer should be dropped";
        ::close(fd);

        BMessage reply;
        ASSERT_EQ(server.SendMessage('ECHO', &reply), B_OK) << "the server should go on serving";
        EXPECT_EQ(reply.what, static_cast<uint32>('ECHR'));
    }
}

TEST_F(AppKitTest, RosterListsApplicationsAndForgetsKilledOnes)
{
    pid_t first = fSystem.StartApp(ServerProgram(), {"application/x-vnd.test-one"}, "application/x-vnd.test-one");
    fSystem.StartApp(ServerProgram(), {"application/x-vnd.test-two"}, "application/x-vnd.test-two");
    std::vector<app_info> apps;
    ASSERT_EQ(be_roster->GetAppList(&apps), B_OK);
    // The isolated system holds just these two, and the one started first is expected first.
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_STREQ(apps[0].signature, "application/x-vnd.test-one");
    EXPECT_EQ(apps[0].team, first);
    EXPECT_EQ(be_roster->TeamFor("application/x-vnd.test-one"), first);

    ::kill(first, SIGKILL);
    // A killed child stays in the process table until its parent waits for it, so it is reaped
    // before the roster is asked.
    fSystem.Wait(first);
    EXPECT_FALSE(be_roster->IsRunning("application/x-vnd.test-one"));
    EXPECT_TRUE(be_roster->IsRunning("application/x-vnd.test-two"));
    app_info info;
    // Asking by team fails with a status of its own, unlike the lookup by signature.
    EXPECT_EQ(be_roster->GetRunningAppInfo(first, &info), B_BAD_TEAM_ID);
    status_t status;
    BMessenger gone("application/x-vnd.test-one", -1, &status);
    EXPECT_NE(status, B_OK);
    EXPECT_FALSE(gone.IsValid());
}

TEST_F(AppKitTest, SingleLaunchSecondInstanceExitsAtOnce)
{
    const char* signature = "application/x-vnd.test-single";
    pid_t first = fSystem.StartApp(ServerProgram(), {signature, "--single"}, signature);
    pid_t second = fSystem.Start(ServerProgram(), {signature, "--single"});
    // The second instance must leave within 5 seconds and with status 0: finding the application
    // already running is no failure.
    EXPECT_EQ(fSystem.Wait(second, 5000000), 0);
    std::vector<app_info> apps;
    ASSERT_EQ(be_roster->GetAppList(&apps), B_OK);
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].team, first);
    // The launch mode is only part of the flags, so the other bits are masked off before
    // comparing.
    EXPECT_EQ(apps[0].flags & B_LAUNCH_MASK, static_cast<uint32>(B_SINGLE_LAUNCH));
}

TEST_F(AppKitTest, QuitPostedBeforeRunIsHandledAfterReadyToRun)
{
    std::string output = fSystem.RuntimeDir() + "/order.txt";
    pid_t child = fSystem.Start(kivel::test::TestBinDir() + "/test-order-app", {}, output);
    // The file is read only after the child has exited, when all its lines are written.
    EXPECT_EQ(fSystem.Wait(child), 0);
    EXPECT_EQ(kivel::test::ReadFile(output), "ReadyToRun\nQuitRequested\nRun returned\n");
}

TEST_F(AppKitTest, TermSignalAsksTheApplicationToQuit)
{
    StartServer();
    // Status 0 means the server left its loop and returned; the signal's default action would have
    // killed it instead.
    EXPECT_EQ(fSystem.Stop(fServer, SIGTERM), 0);
    EXPECT_FALSE(be_roster->IsRunning(kServer));
}

TEST_F(AppKitTest, RuntimeDirectoryOpenToOthersIsRefused)
{
    ::chmod(fSystem.RuntimeDir().c_str(), 0755);
    std::vector<app_info> apps;
    // Mode 0755 lets group and others list and enter the directory. The roster reports this as an
    // error, so a caller cannot mistake it for a system without applications.
    EXPECT_EQ(be_roster->GetAppList(&apps), B_PERMISSION_DENIED);
    ::chmod(fSystem.RuntimeDir().c_str(), 0700);
}

TEST(LocalLooperTest, PostsAndSynchronousSendsWithinTheProcess)
{
    IsolatedSystem system;
    class Echo : public BHandler {
    public:
        void MessageReceived(BMessage* message) override
        {
            if (message->what == 'ECHO') {
                BMessage reply('ECHR');
                // Adding one tells an answer from an echoed request: 41 comes back as 42.
                reply.AddInt32("n", message->FindInt32("n") + 1);
                message->SendReply(&reply);
                return;
            }
            BHandler::MessageReceived(message);
        }
    };
    BLooper* looper = new BLooper("local");
    auto* echo = new Echo;
    looper->AddHandler(echo);
    looper->Run();

    BMessenger messenger(echo);
    EXPECT_TRUE(messenger.IsValid());
    EXPECT_TRUE(messenger.IsTargetLocal());
    BMessage request('ECHO');
    request.AddInt32("n", 41);
    BMessage reply;
    ASSERT_EQ(messenger.SendMessage(&request, &reply), B_OK);
    EXPECT_EQ(reply.FindInt32("n"), 42);

    // A message nobody answers still releases its waiting sender.
    ASSERT_EQ(messenger.SendMessage('NONE', &reply), B_OK);
    // The handler passes unknown codes to BHandler, whose answer ends the wait.
    EXPECT_EQ(reply.what, static_cast<uint32>(B_MESSAGE_NOT_UNDERSTOOD));

    auto* collector = new Collector;
    // The looper runs by now, so its handlers may be changed only while it is locked, unlike
    // before Run.
    looper->Lock();
    looper->AddHandler(collector);
    looper->Unlock();
    // The same request goes to echo with the collector as its reply target, so 42 arrives there
    // and this thread does not wait for it in the call.
    ASSERT_EQ(looper->PostMessage(&request, echo, collector), B_OK);
    ASSERT_TRUE(collector->WaitFor(1));
    EXPECT_EQ(collector->At(0).FindInt32("n"), 42);

    ASSERT_TRUE(looper->Lock());
    looper->RemoveHandler(echo);
    looper->RemoveHandler(collector);
    looper->Quit();
    // The messenger outlives its target and turns invalid, and a send gives the same B_BAD_PORT_ID
    // as one to a dead process.
    EXPECT_FALSE(messenger.IsValid());
    EXPECT_EQ(messenger.SendMessage(&request, &reply), B_BAD_PORT_ID);
    delete echo;
    delete collector;
}

TEST(LocalLooperTest, SynchronousSendToOwnLooperFailsAtOnce)
{
    IsolatedSystem system;
    class SelfSender : public BHandler {
    public:
        void MessageReceived(BMessage* message) override
        {
            BMessage reply;
            // This runs on the looper's own thread, the one that would have to produce the answer.
            // Waiting for it would never end, so the send must be refused at once.
            result = BMessenger(this).SendMessage('ECHO', &reply);
            // The result is stored before the reply goes out, so the test can read it without the
            // lock once its own send has returned.
            message->SendReply('DONE');
        }
        // Starts as B_OK, so the test fails if the inner send never happens.
        status_t result = B_OK;
    };
    BLooper* looper = new BLooper("self");
    auto* sender = new SelfSender;
    looper->AddHandler(sender);
    looper->Run();
    BMessage reply;
    ASSERT_EQ(BMessenger(sender).SendMessage('GO__', &reply), B_OK);
    EXPECT_EQ(sender->result, B_MESSAGE_TO_SELF);
    ASSERT_TRUE(looper->Lock());
    looper->RemoveHandler(sender);
    looper->Quit();
    delete sender;
}

} // namespace
