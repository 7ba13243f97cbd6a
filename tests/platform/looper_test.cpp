// Loopers under load and misuse: queues a peer fills, the process's connection cap, running
// out of descriptors, peers that claim frame budget or stop in the middle of a frame, notices of
// lost connections, statuses that reach the caller unchanged, and
// the looper's lock in the wrong hands.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <Application.h>
#include <Handler.h>
#include <Looper.h>
#include <Message.h>
#include <Messenger.h>
#include <Roster.h>

#include "ChildProcesses.h"
#include "Frame.h"
#include "loop/HandlerTables.h"
#include "loop/LooperCore.h"
#include "message/MessageFrame.h"
#include "message/MessengerAddress.h"
#include "PeerStream.h"
#include "RuntimeDir.h"

using kivel::test::IsolatedSystem;
namespace kp = kivel::platform;

namespace {

constexpr const char* kServer = "application/x-vnd.test-looper-server";

std::string ServerProgram()
{
    return kivel::test::TestBinDir() + "/test-looper-server";
}

// A descriptor closed when it goes.
struct Fd {
    explicit Fd(int fd = -1) : fd(fd) {}
    Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Fd& operator=(Fd&& other) noexcept
    {
        std::swap(fd, other.fd);
        return *this;
    }
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int fd;
};

// Connects to a socket by path; with `nonBlocking`, a full backlog gives an invalid Fd
// instead of waiting.
Fd ConnectTo(const std::string& path, bool nonBlocking = false)
{
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Fd();
    return socket;
}

// Whether the peer closed `fd` within `timeout` microseconds.
bool ClosedByPeer(int fd, bigtime_t timeout)
{
    pollfd item{fd, POLLIN, 0};
    if (::poll(&item, 1, static_cast<int>(timeout / 1000)) <= 0)
        return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// User and system time a process used so far, in clock ticks.
long CpuTicks(pid_t pid)
{
    std::string stat = kivel::test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14)
            utime = std::stol(field);
        if (index == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

// Raises this process's descriptor limit (children inherit it) to at least `wanted`; false when
// the hard limit does not allow it.
bool AllowDescriptors(rlim_t wanted)
{
    rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= wanted)
        return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted)
        return false;
    limit.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::vector<std::string> Lines(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line);
    }
    return lines;
}

class LooperTest : public ::testing::Test {
protected:
    BMessenger StartServer(const std::vector<std::string>& options = {})
    {
        std::vector<std::string> arguments = {kServer};
        arguments.insert(arguments.end(), options.begin(), options.end());
        fOutput = fSystem.RuntimeDir() + "/server.out";
        fServer = fSystem.Start(ServerProgram(), arguments, fOutput);
        if (be_roster->WaitForApp(kServer, 10000000) != B_OK)
            ADD_FAILURE() << "the server did not register";
        return BMessenger(kServer);
    }

    std::string SocketPath() const
    {
        return kivel::test::SocketOf(fSystem.RuntimeDir(), fServer);
    }

    // An echo that goes through, once the server has a descriptor and a place for it: a
    // connection it had to refuse fails at once, so a few tries at most are needed.
    status_t EchoWhenServed(BMessenger& server)
    {
        status_t status = B_ERROR;
        for (int attempt = 0; attempt < 200 && status != B_OK; ++attempt) {
            BMessage echo('ECHO');
            BMessage reply;
            status = server.SendMessage(&echo, &reply, B_INFINITE_TIMEOUT, 2000000);
            if (status == B_OK && reply.what != 'ECHR')
                status = B_ERROR;
        }
        return status;
    }

    IsolatedSystem fSystem;
    pid_t fServer = -1;
    std::string fOutput;
};

BMessenger GateOf(BMessenger& server)
{
    BMessage reply;
    BMessenger gate;
    EXPECT_EQ(server.SendMessage('GATE', &reply), B_OK);
    EXPECT_EQ(reply.FindMessenger("gate", &gate), B_OK);
    return gate;
}

TEST_F(LooperTest, APeerFloodingAHeldLooperWaitsInItsOwnSocket)
{
    BMessenger server = StartServer();
    BMessenger gate = GateOf(server);
    BMessage hold('HOLD');
    ASSERT_EQ(gate.SendMessage(&hold, static_cast<BHandler*>(nullptr), B_INFINITE_TIMEOUT), B_OK);

    // Floods for the held looper, each large enough that the sockets between us fill quickly:
    // the server must stop reading them rather than queue them all.
    constexpr int32 kFloods = 200;
    const std::string payload(64 * 1024, 'x');
    int32 accepted = 0;
    status_t refusal = B_OK;
    for (int32 seq = 0; seq < kFloods; ++seq) {
        BMessage flood('FLOD');
        flood.AddInt32("seq", seq);
        flood.AddString("payload", payload.c_str());
        status_t status = gate.SendMessage(&flood, static_cast<BHandler*>(nullptr), 100000);
        if (status != B_OK) {
            refusal = status;
            break;
        }
        ++accepted;
    }
    EXPECT_LT(accepted, kFloods) << "every flood was taken: the server queued them all";
    EXPECT_TRUE(refusal == B_TIMED_OUT || refusal == B_WOULD_BLOCK) << status_text(refusal);

    // The server goes on serving everyone else meanwhile.
    BMessage echo('ECHO');
    BMessage reply;
    ASSERT_EQ(server.SendMessage(&echo, &reply, B_INFINITE_TIMEOUT, 5000000), B_OK);
    EXPECT_EQ(reply.what, static_cast<uint32>('ECHR'));

    ASSERT_EQ(server.SendMessage('OPEN', &reply), B_OK);

    // Every flood the sender was told went out arrives, once each and in order.
    BMessage count('CNT_');
    count.AddInt32("expect", accepted);
    ASSERT_EQ(gate.SendMessage(&count, &reply, B_INFINITE_TIMEOUT, 10000000), B_OK);
    EXPECT_EQ(reply.FindInt32("count"), accepted);
    bool inOrder = false;
    EXPECT_EQ(reply.FindBool("in_order", &inOrder), B_OK);
    EXPECT_TRUE(inOrder);
}

// Keeps what it receives; on the first message, posts itself one more, to see whether its
// looper's queue has room at that moment.
class NoticeCollector : public BHandler {
public:
    void MessageReceived(BMessage* message) override
    {
        std::lock_guard lock(fMutex);
        if (fReceived.empty())
            fPostStatus = Looper()->PostMessage('NEXT', this);
        fReceived.push_back(*message);
        fArrived.notify_all();
    }

    bool WaitFor(size_t count)
    {
        std::unique_lock lock(fMutex);
        return fArrived.wait_for(lock, std::chrono::seconds(10), [&] { return fReceived.size() >= count; });
    }

    std::mutex fMutex;
    std::condition_variable fArrived;
    std::vector<BMessage> fReceived;
    status_t fPostStatus = B_ERROR;
};

TEST_F(LooperTest, LostConnectionNoticesReachTheirHandlersWithoutFillingTheQueue)
{
    BMessenger server = StartServer();
    constexpr int32 kCapacity = 4;
    constexpr int32 kRequests = 12; // answers that will never come, more than the queue holds
    BLooper* looper = new BLooper("notices", B_NORMAL_PRIORITY, kCapacity);
    auto* collector = new NoticeCollector;
    looper->AddHandler(collector);
    looper->Run();

    for (int32 i = 0; i < kRequests; ++i)
        ASSERT_EQ(server.SendMessage('KEEP', collector), B_OK);
    BMessage reply;
    ASSERT_EQ(server.SendMessage('ECHO', &reply), B_OK); // the server is up and reading
    fSystem.Stop(fServer, SIGKILL);

    ASSERT_TRUE(collector->WaitFor(kRequests + 1));
    {
        std::lock_guard lock(collector->fMutex);
        int32 notices = 0;
        for (const BMessage& message : collector->fReceived) {
            if (message.what != B_NO_REPLY)
                continue;
            ++notices;
            EXPECT_EQ(message.FindInt32("be:error"), B_BAD_PORT_ID);
        }
        EXPECT_EQ(notices, kRequests);
        // The notices took no room from the messages the looper's queue holds.
        EXPECT_EQ(collector->fPostStatus, B_OK) << status_text(collector->fPostStatus);
    }
    ASSERT_TRUE(looper->Lock());
    looper->RemoveHandler(collector);
    looper->Quit();
    delete collector;
}

TEST_F(LooperTest, ConnectionsOverTheProcessCapAreRefusedAndReportedOnce)
{
    const rlim_t needed = 2 * kp::kMaxAcceptedConnections + 256;
    if (!AllowDescriptors(needed))
        GTEST_SKIP() << "needs " << needed << " descriptors, and the hard limit is lower";
    BMessenger server = StartServer();

    std::vector<Fd> served;
    for (int32 i = 0; i < kp::kMaxAcceptedConnections; ++i) {
        served.push_back(ConnectTo(SocketPath()));
        ASSERT_GE(served.back().fd, 0) << "connection " << i << ": " << std::strerror(errno);
    }
    std::vector<Fd> extra;
    for (int i = 0; i < 3; ++i)
        extra.push_back(ConnectTo(SocketPath()));
    for (Fd& refused : extra)
        EXPECT_TRUE(ClosedByPeer(refused.fd, 5000000)) << "a connection over the cap was kept";
    EXPECT_FALSE(ClosedByPeer(served.back().fd, 0)) << "a connection under the cap was dropped";

    // Room again once some leave.
    served.resize(served.size() - 8);
    EXPECT_EQ(EchoWhenServed(server), B_OK);
    EXPECT_EQ(Lines(kivel::test::ReadFile(fOutput), "pressure cap").size(), 1u)
        << kivel::test::ReadFile(fOutput);
}

TEST_F(LooperTest, OutOfDescriptorsTheServerIdlesAndServesAgainWhenSomeLeave)
{
    BMessenger server = StartServer({"--nofile", "48"});
    // More clients than the server has descriptors for; those it cannot take are refused, or
    // wait in the backlog.
    std::vector<Fd> clients;
    for (int i = 0; i < 80; ++i) {
        Fd client = ConnectTo(SocketPath(), true);
        if (client.fd >= 0)
            clients.push_back(std::move(client));
    }
    ASSERT_GT(clients.size(), 48u);

    // Out of descriptors, the server must not spin on the connections it cannot take.
    long before = CpuTicks(fServer);
    ::usleep(500000); // the window over which its CPU time is measured
    long used = CpuTicks(fServer) - before;
    long perSecond = ::sysconf(_SC_CLK_TCK);
    EXPECT_LT(used, perSecond / 10) << "the server used " << used << " ticks of " << perSecond / 2;

    clients.clear();
    EXPECT_EQ(EchoWhenServed(server), B_OK);
    // Told once an episode, not once a refusal: at the edge of the limit an episode may end
    // (one connection taken) and another begin a few times, but the thirty-odd clients refused
    // are not told one by one.
    size_t told = Lines(kivel::test::ReadFile(fOutput), "pressure descriptors").size();
    EXPECT_GE(told, 1u) << kivel::test::ReadFile(fOutput);
    EXPECT_LE(told, 8u) << kivel::test::ReadFile(fOutput);
}

// A raw peer's frame carrying `message` for the application behind `port`, whose answer the
// peer waits for on the same connection.
std::string RawFrame(port_id port, const BMessage& message, uint64 serial)
{
    kp::FrameHeader header;
    header.replyMode = kp::ReplyMode::kWaiting;
    header.targetPort = port;
    header.targetToken = kp::kPreferredHandlerToken;
    header.serial = serial;
    std::string frame;
    kp::AppendFrame(header, message, frame);
    return frame;
}

// Waits until the peer has read all but at most `unread` of what was sent on `fd`.
bool ReadByPeer(int fd, int unread = 0)
{
    for (int tries = 0; tries < 10000; ++tries) {
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0)
            return false;
        if (queued <= unread)
            return true;
        ::usleep(1000);
    }
    return false;
}

// Sends the start of a frame of the largest size, which a reader claims frame budget for
// before it reads on: its length and header, and once they are read, a few bytes more.
void BeginLargestFrame(int fd)
{
    kp::FrameHeader header;
    std::string bytes;
    kp::BeginFrame(header, bytes);
    for (size_t i = 0; i < kp::kFrameLengthSize; ++i)
        bytes[i] = static_cast<char>((kp::kMaxFrameSize >> (8 * i)) & 0xff);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    ASSERT_TRUE(ReadByPeer(fd));
    const std::string more(64, 'm');
    ASSERT_EQ(::send(fd, more.data(), more.size(), MSG_NOSIGNAL), static_cast<ssize_t>(more.size()));
}

// Reads one whole frame from `fd` within ten seconds: its header.
bool ReadFrame(int fd, kp::FrameHeader* header)
{
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char prefix[kp::kFrameLengthSize];
    uint32 length;
    if (::recv(fd, prefix, sizeof prefix, MSG_WAITALL) != static_cast<ssize_t>(sizeof prefix)
        || !kp::ReadFrameLength(prefix, &length))
        return false;
    std::string body(length, '\0');
    return ::recv(fd, body.data(), length, MSG_WAITALL) == static_cast<ssize_t>(length)
           && kp::DecodeFrameHeader(body.data(), body.size(), header) == B_OK;
}

// An echo request larger than one read, so that its reader needs frame budget for it.
std::string LargeEcho(port_id port, uint64 serial)
{
    BMessage echo('ECHO');
    echo.AddString("payload", std::string(96 * 1024, 'p').c_str());
    return RawFrame(port, echo, serial);
}

void SendWhole(int fd, const std::string& frame)
{
    // Small enough for the socket to hold all of it, whether or not the server reads.
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
}

TEST_F(LooperTest, AConnectionWaitingForFrameBudgetLeavesTheLoopIdleUntilItGetsSome)
{
    BMessenger server = StartServer();
    ASSERT_EQ(EchoWhenServed(server), B_OK);
    port_id port = kp::MessengerAddress::Of(server).port;
    // Two peers begin frames of the largest size: between them they hold all of the budget.
    Fd first = ConnectTo(SocketPath());
    Fd second = ConnectTo(SocketPath());
    for (int fd : {first.fd, second.fd}) {
        BeginLargestFrame(fd);
        ASSERT_TRUE(ReadByPeer(fd));
    }
    // A third one's frame is larger than a read: the server reads its start, and then waits.
    Fd third = ConnectTo(SocketPath());
    std::string frame = LargeEcho(port, 77);
    SendWhole(third.fd, frame);
    ASSERT_TRUE(ReadByPeer(third.fd, static_cast<int>(frame.size()) - 1));

    long before = CpuTicks(fServer);
    ::usleep(500000); // the window over which its CPU time is measured
    long used = CpuTicks(fServer) - before;
    long perSecond = ::sysconf(_SC_CLK_TCK);
    EXPECT_LT(used, perSecond / 10) << "the server used " << used << " ticks of " << perSecond / 2;

    // The first peer leaves: its budget goes to the third, whose frame is served.
    first = Fd();
    kp::FrameHeader header;
    ASSERT_TRUE(ReadFrame(third.fd, &header));
    EXPECT_EQ(header.kind, kp::FrameKind::kReply);
    EXPECT_EQ(header.inReplyTo, 77u);
}

TEST_F(LooperTest, APeerThatStopsInTheMiddleOfAFrameIsDroppedAndOthersAreStillServed)
{
    ::setenv("KIVEL_MID_FRAME_LIMIT_US", "300000", 1);
    BMessenger server = StartServer();
    ::unsetenv("KIVEL_MID_FRAME_LIMIT_US");
    ASSERT_EQ(EchoWhenServed(server), B_OK);
    std::string small = RawFrame(kp::MessengerAddress::Of(server).port, BMessage('ECHO'), 5);
    struct Case {
        const char* what;
        bool largest;
    } cases[] = {{"half a small frame", false}, {"the start of a frame of the largest size", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fd peer = ConnectTo(SocketPath());
        if (c.largest)
            BeginLargestFrame(peer.fd);
        else
            SendWhole(peer.fd, small.substr(0, small.size() / 2));
        // Nothing else happens meanwhile: the server's loop must wake for it by itself.
        EXPECT_TRUE(ClosedByPeer(peer.fd, 10000000)) << "the peer was kept";
        EXPECT_EQ(EchoWhenServed(server), B_OK);
    }
}

TEST_F(LooperTest, APeerDroppedMidFrameGivesBackItsBudgetThoughItsConnectionLivesOn)
{
    ::setenv("KIVEL_MID_FRAME_LIMIT_US", "2000000", 1);
    BMessenger server = StartServer();
    ::unsetenv("KIVEL_MID_FRAME_LIMIT_US");
    ASSERT_EQ(EchoWhenServed(server), B_OK);
    port_id port = kp::MessengerAddress::Of(server).port;
    // The server keeps this peer's first message, and with it (its reply route) the connection.
    Fd dropped = ConnectTo(SocketPath());
    SendWhole(dropped.fd, RawFrame(port, BMessage('KEEP'), 1));
    BeginLargestFrame(dropped.fd);
    ASSERT_TRUE(ClosedByPeer(dropped.fd, 20000000)) << "the peer was kept";

    // Had it kept its budget, this peer's claim would leave none for the next one's frame.
    Fd holder = ConnectTo(SocketPath());
    BeginLargestFrame(holder.fd);
    ASSERT_TRUE(ReadByPeer(holder.fd));
    Fd asker = ConnectTo(SocketPath());
    SendWhole(asker.fd, LargeEcho(port, 78));
    kp::FrameHeader header;
    ASSERT_TRUE(ReadFrame(asker.fd, &header));
    EXPECT_EQ(header.inReplyTo, 78u);
    EXPECT_FALSE(ClosedByPeer(holder.fd, 0)) << "served only once the holder was dropped in turn";
}

// A stand-in for another application that answers a synchronous send with `answer`, or with
// nothing. It listens where the application of its own process id would, so it passes for one.
// The process instance a fake peer poses as: any will do, its socket is named after it.
constexpr uint64 kFakeInstance = 0xfa4e;

class FakePeer {
public:
    FakePeer(const std::string& runtimeDir, const std::string& answer, bool echoSerial)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            throw std::runtime_error("pipe");
        fPid = ::fork();
        if (fPid == 0) {
            ::close(ready[0]);
            Serve(runtimeDir, answer, echoSerial, ready[1]);
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte;
        (void)!::read(ready[0], &byte, 1); // listening from here on
        ::close(ready[0]);
    }
    ~FakePeer()
    {
        ::kill(fPid, SIGKILL);
        ::waitpid(fPid, nullptr, 0);
    }

    pid_t Pid() const { return fPid; }

private:
    static void Serve(const std::string& runtimeDir, const std::string& answer, bool echoSerial,
                      int ready)
    {
        kp::sys::UniqueFd listening;
        if (kp::sys::ListenUnix(kp::SocketPath(runtimeDir, ::getpid(), kFakeInstance), &listening) != B_OK)
            ::_exit(1);
        kp::sys::SetNonBlocking(listening.Get()); // accept below waits with poll
        (void)!::write(ready, "r", 1);
        pollfd item{listening.Get(), POLLIN, 0};
        ::poll(&item, 1, -1);
        int client = ::accept(listening.Get(), nullptr, nullptr);
        if (client < 0)
            ::_exit(1);
        kivel::test::PeerStream stream(client);
        char prefix[kp::kFrameLengthSize];
        if (!stream.ReadExactly(prefix, sizeof prefix))
            ::_exit(1);
        uint32 length;
        kp::ReadFrameLength(prefix, &length);
        std::string body(length, '\0');
        if (!stream.ReadExactly(body.data(), length))
            ::_exit(1);
        kp::FrameHeader request;
        kp::DecodeFrameHeader(body.data(), body.size(), &request);
        std::string bytes = answer;
        if (echoSerial) {
            // A reply header for the request, followed by the answer's bytes as its message.
            kp::FrameHeader header;
            header.kind = kp::FrameKind::kReply;
            header.serial = 1;
            header.inReplyTo = request.serial;
            bytes.clear();
            size_t start = kp::BeginFrame(header, bytes);
            bytes += answer;
            kp::EndFrame(start, bytes);
        }
        stream.WriteAll(bytes);
        ::close(client); // what it sent is read before the end
        for (;;)
            ::pause();
    }

    pid_t fPid = -1;
};

TEST(LooperStatusTest, WhatWentWrongWithAnAnswerReachesTheSenderUnchanged)
{
    IsolatedSystem system;
    struct Case {
        const char* what;
        std::string answer;
        bool asReply;
        status_t expected;
    } cases[] = {
        {"a frame longer than any allowed", std::string("\xff\xff\xff\x7f", 4), false, B_BAD_DATA},
        {"a reply whose message is no message", std::string(16, '\x01'), true, B_NOT_A_MESSAGE},
        {"no answer before the end", std::string(), false, B_BAD_PORT_ID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePeer peer(system.RuntimeDir(), c.answer, c.asReply);
        BMessenger messenger = kp::MessengerAddress{peer.Pid(), 1, kp::kPreferredHandlerToken, kFakeInstance}.Messenger();
        BMessage reply;
        EXPECT_EQ(messenger.SendMessage('ECHO', &reply), c.expected);
        EXPECT_EQ(reply.what, static_cast<uint32>(B_NO_REPLY));
    }
}

// The state of a thread of this process ('R', 'S', ...), from /proc.
char ThreadState(thread_id thread)
{
    std::string stat = kivel::test::ReadFile("/proc/self/task/" + std::to_string(thread) + "/stat");
    size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

TEST(LooperDispatchTest, AHandlerMovedWhileItsMessageWaitsForTheLockIsNotDispatchedThere)
{
    IsolatedSystem system;
    class Recorder : public BHandler {
    public:
        void MessageReceived(BMessage*) override { dispatchedIn = Looper(); }
        std::atomic<BLooper*> dispatchedIn{nullptr};
    };
    BLooper* first = new BLooper("first");
    BLooper* second = new BLooper("second");
    auto* recorder = new Recorder;
    first->AddHandler(recorder);
    first->Run();
    second->Run();

    ASSERT_TRUE(first->Lock());
    ASSERT_EQ(first->PostMessage('MOVE', recorder), B_OK);
    // The loop takes the message and waits for the lock this thread holds.
    kp::LooperCore* core = kp::LooperCore::Of(*first);
    bigtime_t deadline = system_time() + 10000000;
    while (core->QueueLength() > 0 || ThreadState(first->Thread()) != 'S') {
        ASSERT_LT(system_time(), deadline) << "the loop never took the message";
        std::this_thread::yield();
    }
    first->RemoveHandler(recorder);
    ASSERT_TRUE(second->Lock());
    second->AddHandler(recorder);
    second->Unlock();
    first->Unlock();

    // Whatever the first looper does with it, it must not dispatch it to a handler of another.
    BMessage reply;
    ASSERT_EQ(BMessenger(first).SendMessage('SYNC', &reply), B_OK);
    EXPECT_EQ(recorder->dispatchedIn.load(), nullptr);

    ASSERT_TRUE(second->Lock());
    second->RemoveHandler(recorder);
    second->Quit();
    ASSERT_TRUE(first->Lock());
    first->Quit();
    delete recorder;
}

TEST(LooperThreadTest, ALooperThreadIsNamedAfterItsLooperForDebuggers)
{
    IsolatedSystem system;
    // The kernel keeps 15 bytes of a thread's name; a longer looper name is cut, not refused.
    for (const char* name : {"forwarding 0", "a looper named at length"}) {
        auto* looper = new BLooper(name);
        thread_id thread = looper->Run();
        std::string comm = kivel::test::ReadFile("/proc/self/task/" + std::to_string(thread) + "/comm");
        EXPECT_EQ(comm, std::string(name).substr(0, 15) + "\n");
        ASSERT_TRUE(looper->Lock());
        looper->Quit();
    }
}

TEST(LooperLockDeathTest, UnlockingALockTheCallerDoesNotHoldStopsADebugBuild)
{
#ifdef NDEBUG
    GTEST_SKIP() << "release builds ignore such a call";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    IsolatedSystem system;
    // Never locked, and locked by another thread.
    EXPECT_DEATH(
        {
            BLooper looper("unlocked");
            looper.Unlock();
        },
        "does not hold the lock");
    EXPECT_DEATH(
        {
            BLooper looper("theirs");
            looper.Lock();
            std::thread([&] { looper.Unlock(); }).join();
        },
        "does not hold the lock");
#endif
}

} // namespace
