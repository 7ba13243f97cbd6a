// Limits that a peer can run a process into: its descriptors, and its memory by way of what
// arrives on its socket. Garbage, truncated frames, frames held half sent and absurd lengths,
// on the daemon's socket and on a server's: the peer is dropped (or, when it may yet finish,
// kept without cost to others), the process survives and serves everyone else, and its memory
// stays bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <endian.h>
#include <memory>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>

#include <Messenger.h>
#include <Roster.h>

#include "ChildProcesses.h"
#include "FaultSupport.h"
#include "Frame.h"
#include "RelayFixture.h"
#include "RelayProtocol.h"

namespace {

using namespace kivel::test;
using namespace kivel::test::faults;
namespace relay = kivel::relay;
namespace platform = kivel::platform;

constexpr const char* kEcho = "application/x-vnd.kivel-fault-echo";

// A relayed 'ECHO' on a connection of its own, as a new client makes it.
bool NewClientEchoes(pid_t daemon)
{
    RawPeer client = RawPeer::Connect(SocketOf(daemon));
    BMessage reply;
    return client.Valid()
           && client.Send(WaitingFrame(Envelope(kEcho, BMessage('ECHO')), PortOf(relay::kDaemonSignature)))
           && client.ReadMessage(&reply, 5000000) && reply.what == 'ECHR';
}

// --- Descriptors.

TEST(DescriptorLimit, TheDaemonDoesNotSpinAndServesNewClientsOnceOthersLeave)
{
    constexpr rlim_t kLimit = 64;
    RaiseOwnFdLimit();
    IsolatedSystem system;
    Child::Options limited;
    limited.openFiles = kLimit;
    std::unique_ptr<Child> daemon = StartDaemon(system, {"--loops", "2"}, limited);
    const pid_t pid = daemon->Pid();
    system.StartApp(ServerProgram(), {kEcho}, kEcho);
    ASSERT_TRUE(RelayEchoes(kEcho));
    ASSERT_LT(CountFds(pid), static_cast<int>(kLimit) - 16) << "the limit leaves the daemon no room to serve";

    // Idle connections, more than the daemon can take: the rest wait in its listen backlog.
    std::vector<RawPeer> idle;
    for (rlim_t i = 0; i < kLimit + 32; ++i) {
        idle.push_back(RawPeer::Connect(SocketOf(pid)));
        ASSERT_TRUE(idle.back().Valid()) << std::strerror(errno);
    }
    ASSERT_TRUE(WaitUntil([&] { return CountFds(pid) >= static_cast<int>(kLimit) - 4; }, 10000000))
        << "the daemon took only " << CountFds(pid) << " descriptors of " << kLimit << " (state "
        << ProcessState(pid) << "); its log:\n"
        << ReadFile(system.BootVolume() + "/kiveld.log");
    // The clients it has are served at the limit.
    EXPECT_TRUE(RelayEchoes(kEcho));

    // Connections that it cannot accept are no reason to burn a processor.
    double before = CpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the window the daemon's CPU time is read over
    double used = CpuSeconds(pid) - before;
    EXPECT_LT(used, 0.5) << "kiveld used " << used << " s of CPU in 2 s with nothing to do but a full table";
    // And the log says why clients are turned away, once however many were.
    const std::string said = "out of file descriptors";
    std::string log;
    EXPECT_TRUE(WaitUntil(
        [&] { return (log = ReadFile(system.BootVolume() + "/kiveld.log")).find(said) != std::string::npos; },
        5000000))
        << log;
    EXPECT_EQ(log.find(said), log.rfind(said)) << log;

    idle.clear();
    EXPECT_TRUE(WaitUntil([&] { return NewClientEchoes(pid); }, 10000000))
        << "no new client was served once the others had left";
    EXPECT_EQ(::kill(pid, 0), 0);
}

// --- Garbage on the wire.

enum class Target { kDaemon, kServer };

std::string TargetName(const ::testing::TestParamInfo<Target>& info)
{
    return info.param == Target::kDaemon ? "DaemonSocket" : "ServerSocket";
}

uint32 LittleEndian(uint32 value)
{
    return htole32(value);
}

std::string Bytes(uint32 value)
{
    uint32 little = LittleEndian(value);
    return std::string(reinterpret_cast<const char*>(&little), 4);
}

class WireGarbage : public ::testing::TestWithParam<Target> {
protected:
    void SetUp() override
    {
        RaiseOwnFdLimit();
        fDaemon = StartDaemon(fSystem, {});
        fServer = fSystem.StartApp(ServerProgram(), {kEcho}, kEcho);
        ASSERT_TRUE(RelayEchoes(kEcho));
    }

    pid_t TargetPid() const { return GetParam() == Target::kDaemon ? fDaemon->Pid() : fServer; }
    int32 TargetPort() const { return PortOf(GetParam() == Target::kDaemon ? relay::kDaemonSignature : kEcho); }

    // A whole frame the target answers: a relayed echo for the daemon, an echo for the server.
    std::string GoodFrame() const
    {
        BMessage request('ECHO');
        request.AddString("padding", std::string(200, 'p').c_str());
        return WaitingFrame(GetParam() == Target::kDaemon ? Envelope(kEcho, request) : request, TargetPort());
    }

    // Whether the target still answers others: through the relay, and directly for a server.
    bool ServesOthers() const
    {
        if (!RelayEchoes(kEcho, 5000000))
            return false;
        BMessenger server(kEcho);
        BMessage request('ECHO');
        BMessage reply;
        return server.SendMessage(&request, &reply, 5000000, 5000000) == B_OK && reply.what == 'ECHR';
    }

    IsolatedSystem fSystem;
    std::unique_ptr<Child> fDaemon;
    pid_t fServer = -1;
};

TEST_P(WireGarbage, ThePeerIsDroppedAndTheProcessServesOthers)
{
    std::string good = GoodFrame();
    std::string header = good.substr(platform::kFrameLengthSize, platform::kFrameHeaderSize);
    std::mt19937 random(20240611); // fixed: the same garbage every run
    std::string noise(4092, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    noise = Bytes(static_cast<uint32>(noise.size())) + noise; // a frame's length, then noise

    std::string otherVersion = good;
    otherVersion[platform::kFrameLengthSize] = 9;
    std::string unknownKind = good;
    unknownKind[platform::kFrameLengthSize + 1] = 7;
    std::string badMessage = Bytes(platform::kFrameHeaderSize + 64) + header + std::string(64, '\xab');

    struct Case {
        const char* name;
        std::string bytes;
        bool endStream; // the peer ends its side after the bytes
    };
    const Case cases[] = {
        {"random bytes", noise, false},
        {"a frame of another version", otherVersion, false},
        {"a header of an unknown kind", unknownKind, false},
        {"a message that does not unflatten", badMessage, false},
        {"a length shorter than a header", Bytes(4) + std::string(64, '\0'), false},
        {"a declared length of 4 GiB", Bytes(0xffffffffu) + header + std::string(1024, '\0'), false},
        {"a frame cut short by the end of the stream", good.substr(0, good.size() / 2), true},
        {"a lone byte, then the end of the stream", good.substr(0, 1), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer = RawPeer::Connect(SocketOf(TargetPid()));
        ASSERT_TRUE(peer.Valid());
        peer.Send(c.bytes); // may fail part way once the target has dropped us: that is its right
        if (c.endStream)
            ::shutdown(peer.Fd(), SHUT_WR);
        EXPECT_TRUE(peer.WaitClosed(10000000)) << "the peer was not dropped";
        ASSERT_EQ(::kill(TargetPid(), 0), 0) << "the target died";
    }

    // A frame held half sent may still be finished: it costs the others nothing meanwhile, and
    // finished it is answered.
    {
        SCOPED_TRACE("a frame held half sent");
        RawPeer held = RawPeer::Connect(SocketOf(TargetPid()));
        ASSERT_TRUE(held.Send(good.substr(0, good.size() / 2)));
        EXPECT_TRUE(ServesOthers());
        ASSERT_TRUE(held.Send(good.substr(good.size() / 2)));
        BMessage reply;
        ASSERT_TRUE(held.ReadMessage(&reply, 10000000));
        EXPECT_EQ(reply.what, 'ECHR');
    }
    EXPECT_TRUE(ServesOthers());
}

TEST_P(WireGarbage, IncompleteFramesHeldOnManyConnectionsKeepMemoryBounded)
{
    constexpr int kConnections = 8;
    constexpr size_t kHeld = 32u << 20;
    constexpr size_t kDeclared = 48u << 20;
    const pid_t pid = TargetPid();
    long baselineHwm = StatusKiB(pid, "VmHWM");
    ASSERT_GT(baselineHwm, 0);

    std::string header = GoodFrame().substr(platform::kFrameLengthSize, platform::kFrameHeaderSize);
    std::string start = Bytes(static_cast<uint32>(platform::kFrameHeaderSize + kDeclared)) + header;
    std::vector<RawPeer> peers;
    std::vector<size_t> sent(kConnections, 0);
    for (int i = 0; i < kConnections; ++i) {
        peers.push_back(RawPeer::Connect(SocketOf(pid)));
        ASSERT_TRUE(peers.back().Valid());
        ASSERT_TRUE(peers.back().Send(start));
    }
    // Each connection gets as much of its frame as the target takes: all of it, or until the
    // target stops reading (or drops the connection).
    const std::string chunk(1u << 20, '\x11');
    bigtime_t deadline = system_time() + 15000000;
    bigtime_t lastProgress = system_time();
    std::vector<bool> done(kConnections, false);
    for (;;) {
        std::vector<pollfd> items;
        std::vector<int> which;
        for (int i = 0; i < kConnections; ++i) {
            if (!done[i]) {
                items.push_back({peers[i].Fd(), POLLOUT, 0});
                which.push_back(i);
            }
        }
        if (items.empty() || system_time() > deadline || system_time() - lastProgress > 2000000)
            break;
        if (::poll(items.data(), items.size(), 200) <= 0)
            continue;
        for (size_t k = 0; k < items.size(); ++k) {
            int i = which[k];
            if (items[k].revents == 0)
                continue;
            size_t want = std::min(chunk.size(), kHeld - sent[i]);
            ssize_t n = ::send(peers[i].Fd(), chunk.data(), want, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent[i] += static_cast<size_t>(n);
                lastProgress = system_time();
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                done[i] = true; // dropped by the target
            }
            if (sent[i] >= kHeld)
                done[i] = true;
        }
    }
    size_t total = 0;
    for (size_t s : sent)
        total += s;
    RecordProperty("held_bytes", std::to_string(total));

    EXPECT_TRUE(ServesOthers()) << "with incomplete frames held";
    long grown = StatusKiB(pid, "VmHWM") - baselineHwm;
    if (!kSanitized) {
        EXPECT_LT(grown, 128 * 1024) << "grew by " << grown << " KiB, holding " << total << " bytes of "
                                     << kConnections << " incomplete frames";
    }
    peers.clear();
    EXPECT_TRUE(ServesOthers());
    EXPECT_EQ(::kill(pid, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, WireGarbage, ::testing::Values(Target::kDaemon, Target::kServer), TargetName);

} // namespace
