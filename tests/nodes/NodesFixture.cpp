#include "NodesFixture.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kivel::test {

namespace {

constexpr const char* kDaemonSignature = "application/x-vnd.hdw-KIVEL";

// A loopback port nobody listens on now. Another process may take it before the server
// does; the server then says so and is started on another one.
int FreePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

// Waits for `pid` to end, at most `timeout`, on its process descriptor.
bool WaitEnd(pid_t pid, bigtime_t timeout, int* status)
{
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd item{pidfd, POLLIN, 0};
        bigtime_t deadline = system_time() + timeout;
        int ready;
        do {
            bigtime_t left = deadline - system_time();
            ready = left > 0 ? ::poll(&item, 1, static_cast<int>(left / 1000) + 1) : 0;
        } while (ready < 0 && errno == EINTR);
        ::close(pidfd);
        if (ready <= 0)
            return false;
    }
    int raw;
    if (::waitpid(pid, &raw, 0) != pid)
        return false;
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return true;
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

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

size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// --- Children

Children::~Children()
{
    for (pid_t child : fRunning) {
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
}

pid_t Children::Start(const std::string& program, const std::vector<std::string>& arguments,
                      const Environment& environment, const std::string& outputFile)
{
    return Fork(program, arguments, environment, outputFile, -1);
}

pid_t Children::StartPiped(const std::string& program, const std::vector<std::string>& arguments,
                           const Environment& environment, int* output)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t child = Fork(program, arguments, environment, "", pipeFds[1]);
    ::close(pipeFds[1]);
    *output = pipeFds[0];
    return child;
}

pid_t Children::Fork(const std::string& program, const std::vector<std::string>& arguments,
                     const Environment& environment, const std::string& outputFile, int outputFd)
{
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string variable = *entry;
        if (variable.rfind("KIVEL_", 0) != 0)
            variables.push_back(variable);
    }
    for (const auto& [name, value] : environment)
        variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = ArgvFor(program, arguments);

    pid_t child = ::fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        ::setpgid(0, 0);
        // A test that crashes, or is killed at its timeout, takes its children with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int fd = outputFd >= 0 ? outputFd : outputFile.empty() ? -1 : ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            if (outputFd < 0)
                ::dup2(fd, 2);
        }
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0)
            ::dup2(null, 0);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(child, child);
    fRunning.push_back(child);
    return child;
}

OutputLines::~OutputLines()
{
    ::close(fFd);
}

std::string OutputLines::ReadLine(bigtime_t timeout)
{
    return ReadLineBefore(fFd, fBuffered, system_time() + timeout);
}

int Children::Wait(pid_t child, bigtime_t timeout)
{
    int status = -1;
    if (!WaitEnd(child, timeout, &status)) {
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        status = -1;
    }
    std::erase(fRunning, child);
    return status;
}

int Children::Kill(pid_t child, int signal)
{
    // A quit signal goes to the child alone: a second one, through its group, would take the
    // default action before the first had been handled. SIGKILL takes what it started too.
    if (signal == SIGKILL)
        ::kill(-child, signal);
    ::kill(child, signal);
    return Wait(child);
}

// --- NatsServer

NatsServer::NatsServer(std::string config, int port, bool start)
    : fDir("kivel-nats"), fConfig(std::move(config)), fPort(port == 0 ? FreePort() : port)
{
    if (start)
        Start();
}

NatsServer::~NatsServer()
{
    Kill();
}

void NatsServer::Start()
{
    for (int attempt = 0;; ++attempt) {
        std::string path = fDir.Path() + "/nats.conf";
        WriteFile(path, "listen: 127.0.0.1:" + std::to_string(fPort) + "\n" + fConfig + "\n");
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        std::vector<std::string> arguments = {"-c", path};
        std::vector<char*> argv = ArgvFor("/usr/sbin/nats-server", arguments);
        pid_t child = ::fork();
        if (child == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(pipeFds[1], 1);
            ::dup2(pipeFds[1], 2);
            ::execv("/usr/sbin/nats-server", argv.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        fPid = child;
        {
            std::lock_guard lock(fMutex);
            fLog.clear();
            fEnded = false;
        }
        // The log is read for as long as the server runs, so that it never blocks on it.
        fReader = std::thread([this, fd = pipeFds[0]] { Drain(fd); });
        {
            std::unique_lock lock(fMutex);
            if (fChanged.wait_for(lock, std::chrono::seconds(20),
                                  [&] { return fEnded || Contains(fLog, "Server is ready"); })
                && !fEnded) {
                fStarted = true;
                return;
            }
        }
        std::string log = Log();
        Kill();
        // A port taken before the first start is another one's; once clients know it, it stays.
        if (!fStarted && attempt < 5 && Contains(log, "address already in use")) {
            fPort = FreePort();
            continue;
        }
        throw std::runtime_error("nats-server did not start: " + log);
    }
}

void NatsServer::Drain(int fd)
{
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::lock_guard lock(fMutex);
        fLog.append(chunk, static_cast<size_t>(n));
        fChanged.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(fMutex);
    fEnded = true;
    fChanged.notify_all();
}

void NatsServer::Kill()
{
    if (fPid > 0) {
        ::kill(fPid, SIGKILL);
        ::waitpid(fPid, nullptr, 0);
        fPid = -1;
    }
    if (fReader.joinable())
        fReader.join();
}

std::string NatsServer::Log()
{
    std::lock_guard lock(fMutex);
    return fLog;
}

// --- NatsCluster

NatsCluster::NatsCluster(int servers)
{
    std::vector<int> clientPorts, routePorts;
    for (int i = 0; i < servers; ++i) {
        clientPorts.push_back(FreePort());
        routePorts.push_back(FreePort());
    }
    for (int i = 0; i < servers; ++i) {
        std::string routes;
        for (int j = 0; j < servers; ++j)
            if (j != i)
                routes += (routes.empty() ? "" : ", ") + std::string("nats-route://127.0.0.1:")
                          + std::to_string(routePorts[static_cast<size_t>(j)]);
        std::string config = "server_name: s" + std::to_string(i) + "\ncluster {\n  name: kivel\n  listen: 127.0.0.1:"
                             + std::to_string(routePorts[static_cast<size_t>(i)]) + "\n  routes: [" + routes
                             + "]\n}\n";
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
    for (const auto& [name, value] : extra)
        settings[name] = value;
    return settings;
}

pid_t Node::StartDaemon(const std::vector<std::string>& arguments, const Environment& extra)
{
    pid_t daemon = fChildren.Start(Daemon(), arguments, Settings(extra), DaemonLogPath());
    Result registered = Tool({"roster", "--wait", kDaemonSignature, "--timeout", "20"});
    if (registered.status != 0)
        throw std::runtime_error("kiveld of node " + fName + " did not register: " + DaemonLog());
    return daemon;
}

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
    running.outputFile = fVolume.Path() + "/run-" + std::to_string(fRuns++) + ".out";
    running.pid = fChildren.Start(program, arguments, Settings(), running.outputFile);
    return running;
}

Node::Result Node::Finish(const Running& running, bigtime_t timeout)
{
    Result result;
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
    return Tool({"nodes", "--wait", node, "--timeout", std::to_string(seconds), "--window", "0.2"},
                static_cast<bigtime_t>((seconds + 15) * 1e6))
               .status
           == 0;
}

} // namespace kivel::test
