// Two hosts for real: two network namespaces joined by a veth pair, each with a host name of
// its own (a UTS namespace, so the node's name is the host's, as it is by default), its own
// relay daemon and runtime directory, and nats-server in one of them. Needs root and
// `ip netns`; skips with a message elsewhere.
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "NodesFixture.h"

namespace kivel::test {
namespace {

constexpr const char* kDemoServer = "application/x-vnd.hdw-KVSV";

// Runs a command of the test's own (ip, for the namespaces); its exit status.
int Command(const std::vector<std::string>& arguments)
{
    Children children;
    pid_t child = children.Start(arguments.front(), {arguments.begin() + 1, arguments.end()}, {}, "/dev/null");
    return children.Wait(child, 20000000);
}

// Two namespaces and the link between them, removed however the test ends.
class HostPair {
public:
    HostPair()
    {
        std::string tag = std::to_string(::getpid());
        fFirst = "kivel-a-" + tag;
        fSecond = "kivel-b-" + tag;
        fReady = Command({"/usr/sbin/ip", "netns", "add", fFirst}) == 0
                 && Command({"/usr/sbin/ip", "netns", "add", fSecond}) == 0
                 && Command({"/usr/sbin/ip", "link", "add", "kva" + tag, "netns", fFirst, "type", "veth", "peer",
                             "name", "kvb" + tag, "netns", fSecond})
                        == 0
                 && Command({"/usr/sbin/ip", "-n", fFirst, "addr", "add", "10.250.0.1/24", "dev", "kva" + tag}) == 0
                 && Command({"/usr/sbin/ip", "-n", fSecond, "addr", "add", "10.250.0.2/24", "dev", "kvb" + tag}) == 0
                 && Command({"/usr/sbin/ip", "-n", fFirst, "link", "set", "kva" + tag, "up"}) == 0
                 && Command({"/usr/sbin/ip", "-n", fSecond, "link", "set", "kvb" + tag, "up"}) == 0
                 && Command({"/usr/sbin/ip", "-n", fFirst, "link", "set", "lo", "up"}) == 0
                 && Command({"/usr/sbin/ip", "-n", fSecond, "link", "set", "lo", "up"}) == 0
                 // A host name of its own needs a UTS namespace too.
                 && Command({"/usr/sbin/ip", "netns", "exec", fFirst, "/usr/bin/unshare", "--uts", "/bin/true"}) == 0;
    }
    ~HostPair()
    {
        // The veth pair goes with either namespace.
        Command({"/usr/sbin/ip", "netns", "del", fFirst});
        Command({"/usr/sbin/ip", "netns", "del", fSecond});
    }
    bool Ready() const { return fReady; }
    const std::string& First() const { return fFirst; }
    const std::string& Second() const { return fSecond; }

private:
    std::string fFirst;
    std::string fSecond;
    bool fReady = false;
};

// `program` `arguments` in namespace `netns`, in a UTS namespace of its own named `host`.
std::vector<std::string> OnHost(const std::string& netns, const std::string& host, const std::string& program,
                                const std::vector<std::string>& arguments)
{
    std::vector<std::string> command = {"netns", "exec", netns, "/usr/bin/unshare", "--uts", "/bin/sh", "-c",
                                        "hostname \"$0\" && exec \"$@\"", host, program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

TEST(TwoHostsTest, KvclOnOneHostReachesKvsvOnTheOther)
{
    if (::geteuid() != 0 || ::access("/usr/sbin/ip", X_OK) != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "two hosts need root, ip (iproute2) and unshare to make network and UTS namespaces";
    HostPair hosts;
    if (!hosts.Ready())
        GTEST_SKIP() << "cannot make network and UTS namespaces here (ip netns, unshare --uts failed)";

    TempDir natsDir("kivel-nats");
    std::string config = natsDir.Path() + "/nats.conf";
    {
        std::ofstream(config) << "listen: 10.250.0.1:4222\n";
    }
    Node hostA("host-a");
    Node hostB("host-b");
    Children& processes = hostA.Processes();
    // The daemons join it whenever it is ready: they try again in the background.
    processes.Start("/usr/sbin/ip", OnHost(hosts.First(), "host-a", "/usr/sbin/nats-server", {"-c", config}), {},
                    natsDir.Path() + "/nats.log");

    // The node's name is the host's, as it is by default.
    auto withoutNode = [](Environment settings) {
        settings.erase("KIVEL_NODE");
        return settings;
    };
    const std::string url = "nats://10.250.0.1:4222";
    processes.Start("/usr/sbin/ip", OnHost(hosts.First(), "host-a", Daemon(), {"--nats", url}),
                    withoutNode(hostA.Settings()), hostA.DaemonLogPath());
    hostB.Processes().Start("/usr/sbin/ip", OnHost(hosts.Second(), "host-b", Daemon(), {"--nats", url}),
                            withoutNode(hostB.Settings()), hostB.DaemonLogPath());
    ASSERT_EQ(hostA.Tool({"roster", "--wait", "application/x-vnd.hdw-KIVEL", "--timeout", "20"}).status, 0)
        << hostA.DaemonLog();
    ASSERT_EQ(hostB.Tool({"roster", "--wait", "application/x-vnd.hdw-KIVEL", "--timeout", "20"}).status, 0)
        << hostB.DaemonLog();
    hostB.StartServer(kDemoServer, BinDir() + "/KVSV", {"--"});
    hostA.AddDemoService("host-b");
    ASSERT_TRUE(hostA.Hears("host-b", 30)) << hostA.DaemonLog() << hostB.DaemonLog();

    Node::Result client = hostA.Run(BinDir() + "/KVCL", {});
    EXPECT_TRUE(Contains(client.output, "Got result == 9.33262e+157, 100 times.")) << client.output;
}

} // namespace
} // namespace kivel::test
