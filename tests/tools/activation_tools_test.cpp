// Which commands start a relay daemon that starts on demand (a socket unit listening on its
// activation socket): those that need it running (here the README's wait for it, and
// `service show`, which says whether a service could be opened now); those that report the
// system as it is leave it be.
#include <gtest/gtest.h>

#include <Roster.h>

#include "RelayFixture.h"
#include "RelayProtocol.h"
#include "SocketActivation.h"
#include "ToolRun.h"

namespace {

using namespace kivel::test;
namespace relay = kivel::relay;

TEST(ToolActivation, CommandsThatNeedTheDaemonStartIt)
{
    if (SocketActivateProgram().empty())
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    struct Case {
        std::vector<std::string> arguments;
        bool starts;
        std::string out; // a part of standard output
    };
    const std::vector<Case> cases = {
        {{"roster", "--wait", relay::kDaemonSignature, "--timeout", "20"}, true, ""},
        {{"service", "show", "tests", "echo", "--json"}, true, "\"relay_daemon_running\":true"},
        {{"service", "show", "tests", "echo"}, true, "relay daemon: running\n"},
        {{"stats", "--json"}, true, "["},
        {{"roster"}, false, "SIGNATURE"},
        {{"service", "list"}, false, "echo"},
    };
    for (const Case& c : cases) {
        std::string command;
        for (const std::string& word : c.arguments)
            command += " " + word;
        SCOPED_TRACE(command);
        IsolatedSystem system;
        ASSERT_EQ(RunTool({"service", "add", "tests", "echo", "--node", "localhost", "--signature",
                           "application/x-vnd.kivel-test-echo", "--tid", "ECHO-t"})
                      .status,
                  0);
        SocketActivator activator(system, ActivationSocketIn(system.RuntimeDir(), relay::kDaemonSignature),
                                  DaemonProgram(), {});
        ToolResult result = RunTool(c.arguments);
        EXPECT_EQ(result.status, 0) << result.err << activator.ReadUntil("", 0);
        EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
        if (c.starts) {
            app_info info;
            ASSERT_EQ(be_roster->GetRunningAppInfo(activator.Pid(), &info), B_OK);
            EXPECT_STREQ(info.signature, relay::kDaemonSignature);
        } else {
            EXPECT_FALSE(be_roster->IsRunning(relay::kDaemonSignature));
        }
    }
}

} // namespace
