// Clients that ask and then stop reading: the daemon's answers to them find no room, are not
// delivered, and the daemon says so in its log with the count, while it serves everyone else.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ChildProcesses.h"
#include "FaultSupport.h"
#include "RelayFixture.h"
#include "RelayProtocol.h"

namespace {

using namespace kivel::test;
using namespace kivel::test::faults;
namespace relay = kivel::relay;

constexpr const char* kEcho = "application/x-vnd.kivel-fault-echo";

// The count the daemon's line ends with, or -1 when the line is not in `log`.
long RefusedCountIn(const std::string& log)
{
    const std::string said = "a client does not read what the daemon sends it: answers that find no room left "
                             "for them are not delivered (";
    size_t at = log.find(said);
    if (at == std::string::npos)
        return -1;
    return std::stol(log.substr(at + said.size()));
}

TEST(UnreadAnswers, AreNotDeliveredAndTheDaemonSaysSo)
{
    IsolatedSystem system;
    // A budget of 1 MiB for what the daemon queues for all its clients, so that a few answers
    // fill it: the largest would take 128 MiB of unread answers to reach.
    Child::Options options;
    options.environment = {{"KIVEL_OUTPUT_BUDGET", std::to_string(1u << 20)}};
    std::unique_ptr<Child> daemon = StartDaemon(system, {"--loops", "1"}, options);
    system.StartApp(ServerProgram(), {kEcho}, kEcho);
    ASSERT_TRUE(RelayEchoes(kEcho));
    std::string log = ReadFile(system.BootVolume() + "/kiveld.log");
    ASSERT_EQ(RefusedCountIn(log), -1) << log;

    // Clients on the socket alone (no ring), each asking for answers of 256 KiB and reading
    // none: their sockets fill, then the daemon's queues, then its budget.
    BMessage request('ECHO');
    request.AddString("payload", std::string(256 * 1024, 'p').c_str());
    const std::string frame = WaitingFrame(Envelope(kEcho, request), PortOf(relay::kDaemonSignature));
    std::vector<RawPeer> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(RawPeer::Connect(SocketOf(daemon->Pid())));
        ASSERT_TRUE(clients.back().Valid());
    }
    bool said = false;
    bigtime_t until = system_time() + 20000000;
    while (!said && system_time() < until) {
        for (RawPeer& client : clients)
            ASSERT_TRUE(client.Send(frame)) << "the daemon stopped reading a client that does not read";
        said = WaitUntil([&] { return RefusedCountIn(log = ReadFile(system.BootVolume() + "/kiveld.log")) >= 1; },
                         200000);
    }
    EXPECT_TRUE(said) << "no line about undelivered answers in 20 s:\n" << log;
    EXPECT_TRUE(RelayEchoes(kEcho)) << "with clients that do not read";
    EXPECT_EQ(::kill(daemon->Pid(), 0), 0);
}

} // namespace
