// What the multi-node tests share: a nats-server (or a cluster of them) on free loopback
// ports with a configuration the test writes, and nodes, each a runtime directory and boot
// volume of its own with its own node name, in which a relay daemon and servers run.
//
// Nothing of a node is in this test process's environment: every program of a node runs as a
// child with that node's settings, and the test learns what happens from their output. All
// waits are bounded and wait on something (a log line, a program's end); nothing a test starts
// outlives it.
#ifndef KIVEL_TESTS_NODES_NODES_FIXTURE_H
#define KIVEL_TESTS_NODES_NODES_FIXTURE_H

#include <condition_variable>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include <OS.h>

#include "Child.h"
#include "ChildProcesses.h"
#include "NatsServer.h"

namespace kivel::test {

using Environment = std::map<std::string, std::string>;

// Children of the test: started with an environment of their own, in a process group of their
// own, killed (group and all) when this goes.
class Children {
public:
    Children() = default;
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;

    // `program` with `arguments`, and this process's environment without the settings that
    // place it in a system (testkit::kPlacementSettings) but with `environment`; its output
    // (standard output and error) into `outputFile`, or the test's own when empty.
    pid_t Start(const std::string& program, const std::vector<std::string>& arguments,
                const Environment& environment, const std::string& outputFile = "");
    // The same with its standard output into a pipe, whose reading end goes to `output`.
    pid_t StartPiped(const std::string& program, const std::vector<std::string>& arguments,
                     const Environment& environment, int* output);
    // Its exit status once it has ended (128 + the signal when killed by one), or -1 after
    // `timeout` (then it is killed).
    int Wait(pid_t child, bigtime_t timeout = 30000000);
    // Sends `signal` to the child's group and waits for the child.
    int Kill(pid_t child, int signal = SIGKILL);

private:
    testkit::Child& Launch(const std::string& program, const std::vector<std::string>& arguments,
                           const Environment& environment, testkit::Child::Options options);

    std::vector<std::unique_ptr<testkit::Child>> fRunning;
};

// The output of a child, read line by line.
class OutputLines : public testkit::LineReader {
public:
    using LineReader::LineReader;
    // The next line without its newline; empty after `timeout` or at the end.
    std::string ReadLine(bigtime_t timeout = 20000000) { return LineReader::ReadLine(timeout); }
};

// One nats-server on a free loopback port.
using testkit::NatsServer;

// Three nats-servers joined into one cluster.
class NatsCluster {
public:
    explicit NatsCluster(int servers = 3);
    NatsServer& Server(int index) { return *fServers.at(static_cast<size_t>(index)); }
    // Every server's URL, comma-separated, for --nats.
    std::string Urls() const;

private:
    std::vector<std::unique_ptr<NatsServer>> fServers;
};

// A node: its name, runtime directory and boot volume, and the programs running on it.
class Node {
public:
    explicit Node(std::string name);
    ~Node();

    const std::string& Name() const { return fName; }
    const std::string& RuntimeDir() const { return fRuntime.Path(); }
    std::string DaemonLogPath() const { return fVolume.Path() + "/kiveld.log"; }
    std::string DaemonLog() const { return ReadFile(DaemonLogPath()); }
    // This node's settings for a program, and `extra`.
    Environment Settings(const Environment& extra = {}) const;
    Children& Processes() { return fChildren; }

    // Starts kiveld with `arguments` and waits until it has registered (throws otherwise,
    // with its log).
    pid_t StartDaemon(const std::vector<std::string>& arguments, const Environment& extra = {});
    // Starts kiveld and waits for it to end (it is expected to refuse): its exit status.
    int RunDaemon(const std::vector<std::string>& arguments, const Environment& extra = {},
                  bigtime_t timeout = 30000000);
    // Starts `program` with `arguments` (SIGNATURE when none are given) and waits until
    // `signature` has registered.
    pid_t StartServer(const char* signature, const std::string& program = TestBinDir() + "/test-server",
                      const std::vector<std::string>& arguments = {});
    // Starts `program`, its output read by the test.
    std::unique_ptr<OutputLines> StartWatched(const std::string& program, const std::vector<std::string>& arguments,
                                              pid_t* pid = nullptr);

    // A program running on this node, its output in a file.
    struct Running {
        pid_t pid = -1;
        std::string outputFile;
    };
    Running Spawn(const std::string& program, const std::vector<std::string>& arguments);

    struct Result {
        int status = -1;
        std::string output;
    };
    // Runs `program` on this node until it ends (at most `timeout`): its status and output.
    Result Run(const std::string& program, const std::vector<std::string>& arguments,
               bigtime_t timeout = 60000000, const Environment& extra = {});
    Result Tool(const std::vector<std::string>& arguments, bigtime_t timeout = 60000000);
    Result Client(const std::vector<std::string>& arguments, bigtime_t timeout = 90000000);
    Result Finish(const Running& running, bigtime_t timeout = 90000000);
    // Adds the demo's description file, naming `serverNode` as the node of KVSV.
    void AddDemoService(const std::string& serverNode);
    // Waits until this node's daemon hears the daemon of `node` (kivel nodes --wait).
    bool Hears(const std::string& node, double seconds = 20);

private:
    std::string fName;
    TempDir fRuntime;
    TempDir fVolume;
    Children fChildren;
    int fRuns = 0;
};

// The programs.
std::string Daemon();
std::string Tool();
std::string NodeClient();

// "key=value" out of a line such as node-client prints; empty when absent.
std::string Field(const std::string& line, const std::string& key);
bool Contains(const std::string& text, const std::string& part);
// How often `part` occurs in `text`, apart.
size_t Count(const std::string& text, const std::string& part);

} // namespace kivel::test

#endif
