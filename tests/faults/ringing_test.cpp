// Peers that ring for nothing: doorbells written to the socket over and over, and the reader's
// futex word on its own shared ring rewritten and woken in a loop. Either would keep one of the
// daemon's cores busy for as long as the peer kept at it; the daemon drops such a peer, says so
// in its log, and serves everyone else.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <sys/socket.h>

#include "ChildProcesses.h"
#include "FaultSupport.h"
#include "RelayFixture.h"
#include "SharedRing.h"
#include "Sys.h"

namespace {

using namespace kivel::test;
using namespace kivel::test::faults;
namespace platform = kivel::platform;

constexpr const char* kEcho = "application/x-vnd.kivel-fault-echo";

enum class Storm { kDoorbells, kFutexWord };

std::string StormName(const ::testing::TestParamInfo<Storm>& info)
{
    return info.param == Storm::kDoorbells ? "Doorbells" : "FutexWord";
}

// Whether the daemon has closed `fd` (end of stream or reset); what it sends is thrown away.
bool ClosedByPeer(int fd)
{
    char sink[256];
    for (;;) {
        ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0)
            return true;
        if (n < 0)
            return errno != EAGAIN && errno != EINTR;
    }
}

class RingingForNothing : public ::testing::TestWithParam<Storm> {
protected:
    IsolatedSystem fSystem;
};

TEST_P(RingingForNothing, ThePeerIsDroppedAndOthersAreServed)
{
    std::unique_ptr<Child> daemon = StartDaemon(fSystem, {"--loops", "1"});
    fSystem.StartApp(ServerProgram(), {kEcho}, kEcho);
    ASSERT_TRUE(RelayEchoes(kEcho));

    // A peer that connects as the kit does, with a ring, and never sends a frame.
    RawPeer peer = RawPeer::Connect(SocketOf(daemon->Pid()));
    ASSERT_TRUE(peer.Valid());
    std::unique_ptr<platform::SharedRing> ring;
    platform::sys::UniqueFd file;
    ASSERT_EQ(platform::SharedRing::Create(&ring, &file), B_OK);
    size_t sent = 0;
    ASSERT_EQ(platform::sys::SendWithDescriptor(peer.Fd(), platform::kRingHello, file.Get(), &sent), B_OK);
    ASSERT_EQ(sent, 1u);
    // The daemon's side of the same memory: its reader's sleep word is this one's.
    std::unique_ptr<platform::SharedRing> daemonSide;
    ASSERT_EQ(platform::SharedRing::Adopt(file.Get(), &daemonSide), B_OK);
    auto* word = reinterpret_cast<std::atomic<uint32>*>(daemonSide->SleepWatch().word);

    bool dropped = false;
    bigtime_t until = system_time() + 20000000;
    while (!dropped && system_time() < until) {
        for (int i = 0; i < 256; ++i) {
            if (GetParam() == Storm::kDoorbells) {
                (void)::send(peer.Fd(), &platform::kDoorbell, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            } else {
                word->store(0, std::memory_order_relaxed);
                platform::sys::FutexWakeShared(reinterpret_cast<uint32*>(word));
            }
        }
        dropped = ClosedByPeer(peer.Fd());
    }
    EXPECT_TRUE(dropped) << "the daemon kept a peer that rang for nothing for 20 s";

    const std::string said = "kept waking the daemon with nothing to read";
    std::string log;
    EXPECT_TRUE(WaitUntil(
        [&] { return (log = ReadFile(fSystem.BootVolume() + "/kiveld.log")).find(said) != std::string::npos; },
        5000000))
        << log;
    EXPECT_TRUE(RelayEchoes(kEcho));
    EXPECT_EQ(::kill(daemon->Pid(), 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, RingingForNothing, ::testing::Values(Storm::kDoorbells, Storm::kFutexWord),
                         StormName);

} // namespace
