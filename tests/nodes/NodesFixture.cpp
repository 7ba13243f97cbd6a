/*
 * Runs the programs of simulated nodes as child processes and gathers their exit statuses and
 * output for the tests. A Node joins its name and two temporary directories into an environment,
 * and Children starts each program with it and keeps the child until it is waited for. Starting a
 * daemon or server goes on to run the command-line tool on the same node, which blocks until the
 * program's signature is registered. Short runs write to a numbered file that is read once the
 * program has ended, while watched programs are read through a pipe. NatsCluster writes the
 * configurations that join several servers by their route ports.
 */
#include "NodesFixture.h"

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <unistd.h>

namespace kivel::test {

namespace {

constexpr const char* kDaemonSignature = "application/x-vnd.hdw-KIVEL";

} // namespace

std::string Daemon()
{
    return BinDir() + "/kiveld";
}

std::string Tool()
{
    return BinDir() + "/kivel";
}

std::string NodeClient()
{
    return TestBinDir() + "/node-client";
}

// Looks for the last " key=", then for "key=" at the very start of the line. The leading blank
// keeps "id" from matching inside "pid=4". For "a=1 b=2" and "b", the blank is at 3, the marker at
// 4 and the value at 6, which gives "2".
std::string Field(const std::string& line, const std::string& key)
{
    std::string marker = key + "=";
    size_t start = line.rfind(" " + marker);
    start = start == std::string::npos ? (line.rfind(marker, 0) == 0 ? 0 : std::string::npos) : start + 1;
    if (start == std::string::npos)
        return "";
    start += marker.size();
    // The reason is the last field and may hold blanks; the others end at one.
    size_t end = key == "reason" || key == "first" ? line.find('\n', start) : line.find_first_of(" \n", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Steps past each match by its whole length, so overlaps count once: "aa" occurs twice in "aaaa".
// `part` must hold something for the search to move on.
size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// --- Children

testkit::Child& Children::Launch(const std::string& program, const std::vector<std::string>& arguments,
                                 const Environment& environment, testkit::Child::Options options)
{
    // These two assignments replace whatever the caller put there, so each child loses the
    // placement settings of the test process before it is given those of its node.
    options.unset = testkit::kPlacementSettings;
    options.environment.assign(environment.begin(), environment.end());
    // Children are held by pointer, so the returned reference stays good when the vector grows,
    // until Wait erases that child.
    fRunning.push_back(std::make_unique<testkit::Child>(program, arguments, options));
    return *fRunning.back();
}

pid_t Children::Start(const std::string& program, const std::vector<std::string>& arguments,
                      const Environment& environment, const std::string& outputFile)
{
    testkit::Child::Options options;
    if (!outputFile.empty()) {
        // Both streams name the same file, so errors and normal output end up together in what the
        // test later reads.
        options.out = options.err = testkit::Child::Stream::kFile;
        options.outFile = options.errFile = outputFile;
    }
    return Launch(program, arguments, environment, options).Pid();
}

// Only standard output goes to the pipe; standard error keeps its default. The child is also kept
// in `fRunning`, so Wait and Kill work on it as on any other, while the caller takes over the
// descriptor.
pid_t Children::StartPiped(const std::string& program, const std::vector<std::string>& arguments,
                           const Environment& environment, int* output)
{
    testkit::Child::Options options;
    options.out = testkit::Child::Stream::kPipe;
    testkit::Child& child = Launch(program, arguments, environment, options);
    *output = child.TakeOutput()->Release();
    return child.Pid();
}

int Children::Wait(pid_t child, bigtime_t timeout)
{
    auto found = std::find_if(fRunning.begin(), fRunning.end(), [&](const auto& running) { return running->Pid() == child; });
    // A pid that was not started here, or was already waited for, gives -1, the same value as a
    // timeout.
    if (found == fRunning.end())
        return -1;
    int status = (*found)->Wait(timeout);
    // Forgets the child, so its status can be collected only once. Callers must not use an
    // iterator to it after this.
    fRunning.erase(found);
    return status;
}

int Children::Kill(pid_t child, int signal)
{
    // A quit signal goes to the child alone: a second one, through its group, would take the
    // default action before the first had been handled. SIGKILL takes what it started too.
    auto found = std::find_if(fRunning.begin(), fRunning.end(), [&](const auto& running) { return running->Pid() == child; });
    if (found == fRunning.end())
        return -1;
    // A negative pid addresses the process group, which has the child's pid as its number because
    // each child leads its own group.
    if (signal == SIGKILL)
        ::kill(-child, SIGKILL);
    (*found)->Signal(signal);
    // Uses the default limit of 30 seconds, so a child that ignores the signal cannot hang the
    // test.
    return Wait(child);
}

// --- NatsCluster

NatsCluster::NatsCluster(int servers)
{
    // All ports are chosen before the first server starts, because each configuration names the
    // route ports of the servers still to come.
    std::vector<int> clientPorts, routePorts;
    for (int i = 0; i < servers; ++i) {
        clientPorts.push_back(testkit::FreeLoopbackPort());
        routePorts.push_back(testkit::FreeLoopbackPort());
    }
    for (int i = 0; i < servers; ++i) {
        // Lists the other servers but not this one. With three servers, s1 gets the route ports of
        // s0 and s2, separated by a comma and a blank.
        std::string routes;
        for (int j = 0; j < servers; ++j)
            if (j != i)
                routes += (routes.empty() ? "" : ", ") + std::string("nats-route://127.0.0.1:")
                          + std::to_string(routePorts[static_cast<size_t>(j)]);
        std::string config = "server_name: s" + std::to_string(i) + "\ncluster {\n  name: kivel\n  listen: 127.0.0.1:"
                             + std::to_string(routePorts[static_cast<size_t>(i)]) + "\n  routes: [" + routes
                             + "]\n}\n";
        // The client port is passed apart from the text, which holds only the route port. Urls
        // later gives out the client side.
        fServers.push_back(std::make_unique<NatsServer>(config, clientPorts[static_cast<size_t>(i)]));
    }
}

std::string NatsCluster::Urls() const
{
    std::string urls;
    for (const auto& server : fServers)
        urls += (urls.empty() ? "" : ",") + server->Url();
    return urls;
}

// --- Node

Node::Node(std::string name) : fName(std::move(name)), fRuntime("kivel-node-run"), fVolume("kivel-node-vol") {}

Node::~Node() = default;

Environment Node::Settings(const Environment& extra) const
{
    Environment settings = {{"KIVEL_NODE", fName},
                            {"KIVEL_RUNTIME_DIR", fRuntime.Path()},
                            {"KIVEL_BOOT_VOLUME", fVolume.Path()},
                            {"KIVEL_ALERT", "stderr"}};
    // Applied last, so a test can replace one of the node's own settings as well as add new ones.
    for (const auto& [name, value] : extra)
        settings[name] = value;
    return settings;
}

pid_t Node::StartDaemon(const std::vector<std::string>& arguments, const Environment& extra)
{
    pid_t daemon = fChildren.Start(Daemon(), arguments, Settings(extra), DaemonLogPath());
    // Inside the class this name means the member function, which runs the tool with this node's
    // settings and so asks this node's roster. The 20 seconds given to the tool are well within
    // the 60 that Run allows, so the tool reports the failure itself.
    Result registered = Tool({"roster", "--wait", kDaemonSignature, "--timeout", "20"});
    if (registered.status != 0)
        throw std::runtime_error("kiveld of node " + fName + " did not register: " + DaemonLog());
    return daemon;
}

// Does not wait for registration, since the daemon is expected to end by itself. The result is -1
// if it is still running at `timeout`; its output is in the daemon log either way.
int Node::RunDaemon(const std::vector<std::string>& arguments, const Environment& extra, bigtime_t timeout)
{
    pid_t daemon = fChildren.Start(Daemon(), arguments, Settings(extra), DaemonLogPath());
    return fChildren.Wait(daemon, timeout);
}

pid_t Node::StartServer(const char* signature, const std::string& program, const std::vector<std::string>& arguments)
{
    pid_t server = fChildren.Start(program, arguments.empty() ? std::vector<std::string>{signature} : arguments,
                                   Settings());
    Result registered = Tool({"roster", "--wait", signature, "--timeout", "20"});
    if (registered.status != 0)
        throw std::runtime_error(std::string(signature) + " did not register on node " + fName);
    return server;
}

// The descriptor passes straight to the returned reader. The process still belongs to the node, so
// `pid` is needed only by a test that wants to wait for it or signal it.
std::unique_ptr<OutputLines> Node::StartWatched(const std::string& program, const std::vector<std::string>& arguments,
                                              pid_t* pid)
{
    int fd;
    pid_t child = fChildren.StartPiped(program, arguments, Settings(), &fd);
    if (pid != nullptr)
        *pid = child;
    return std::make_unique<OutputLines>(fd);
}

Node::Running Node::Spawn(const std::string& program, const std::vector<std::string>& arguments)
{
    Running running;
    // The counter is shared with Run, so each program gets a file of its own (run-0.out, run-1.out
    // and so on) and programs running side by side do not mix their output.
    running.outputFile = fVolume.Path() + "/run-" + std::to_string(fRuns++) + ".out";
    running.pid = fChildren.Start(program, arguments, Settings(), running.outputFile);
    return running;
}

Node::Result Node::Finish(const Running& running, bigtime_t timeout)
{
    Result result;
    // Waiting comes before reading, so the file is complete. After a timeout the status is -1 and
    // the output is what had been written until then.
    result.status = fChildren.Wait(running.pid, timeout);
    result.output = ReadFile(running.outputFile);
    return result;
}

Node::Result Node::Run(const std::string& program, const std::vector<std::string>& arguments, bigtime_t timeout,
                       const Environment& extra)
{
    Running running;
    running.outputFile = fVolume.Path() + "/run-" + std::to_string(fRuns++) + ".out";
    running.pid = fChildren.Start(program, arguments, Settings(extra), running.outputFile);
    return Finish(running, timeout);
}

Node::Result Node::Tool(const std::vector<std::string>& arguments, bigtime_t timeout)
{
    // Needs the full name, as a bare Tool() would find this member instead of the function that
    // gives the program's path.
    return Run(kivel::test::Tool(), arguments, timeout);
}

Node::Result Node::Client(const std::vector<std::string>& arguments, bigtime_t timeout)
{
    return Run(NodeClient(), arguments, timeout);
}

void Node::AddDemoService(const std::string& serverNode)
{
    Result added = Tool({"service", "add", "KIVELDemo", "DemoFactorial", "--node", serverNode, "--signature",
                         "application/x-vnd.hdw-KVSV", "--tid", "FACT"});
    if (added.status != 0)
        throw std::runtime_error("cannot add the description file: " + added.output);
}

bool Node::Hears(const std::string& node, double seconds)
{
    // The process gets 15 seconds more than the tool's own limit, so the tool runs out first and
    // reports it by its status. With the default of 20 that is 35 seconds, or 35000000
    // microseconds.
    return Tool({"nodes", "--wait", node, "--timeout", std::to_string(seconds), "--window", "0.2"},
                static_cast<bigtime_t>((seconds + 15) * 1e6))
               .status
           == 0;
}

} // namespace kivel::test
