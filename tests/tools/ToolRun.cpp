#include "ToolRun.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ChildProcesses.h"

extern char** environ;

namespace kivel::test {

namespace {

std::vector<std::string> Environment(const ToolOptions& options)
{
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> names = options.unset;
    for (const std::string& entry : options.environment)
        names.push_back(nameOf(entry));
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        if (std::find(names.begin(), names.end(), nameOf(text)) == names.end())
            environment.push_back(text);
    }
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    return environment;
}

// The child's end of a new pseudo-terminal is opened by the child itself, by name; the master
// stays here.
int OpenTerminal(std::string* slave)
{
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0)
        throw std::runtime_error("no pseudo-terminal name");
    *slave = name;
    return master;
}

enum class Errors { kPipe, kMerge, kNull };

struct Spawned {
    pid_t pid;
    int out;
    int err; // -1 when merged into `out`
};

Spawned Spawn(const std::string& program, const std::vector<std::string>& arguments, const ToolOptions& options,
              Errors errors)
{
    std::vector<char*> argv = ArgvFor(program, arguments);
    std::vector<std::string> environment = Environment(options);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int out = -1, outChild = -1, err = -1, errChild = -1;
    std::string slave;
    if (options.terminal) {
        out = OpenTerminal(&slave);
        ::posix_spawn_file_actions_addopen(&actions, 1, slave.c_str(), O_RDWR | O_NOCTTY, 0);
    } else if (!options.stdoutPath.empty()) {
        ::posix_spawn_file_actions_addopen(&actions, 1, options.stdoutPath.c_str(), O_WRONLY, 0);
    } else {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        out = fds[0];
        outChild = fds[1];
        ::posix_spawn_file_actions_adddup2(&actions, outChild, 1);
    }
    if (errors == Errors::kNull) {
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else if (errors == Errors::kMerge && outChild >= 0) {
        ::posix_spawn_file_actions_adddup2(&actions, outChild, 2);
    } else if (errors == Errors::kMerge) {
        ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        err = fds[0];
        errChild = fds[1];
        ::posix_spawn_file_actions_adddup2(&actions, errChild, 2);
    }
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    for (int fd : {outChild, errChild}) {
        if (fd >= 0)
            ::close(fd);
    }
    if (error != 0)
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
    return {pid, out, err};
}

// Waits for `pid` to end until `deadline`: its status, or -1 (then it is killed).
int Reap(pid_t pid, bigtime_t deadline)
{
    // A process descriptor becomes readable when the child ends: waited on, not polled for.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    int ready = 0;
    if (pidfd >= 0) {
        pollfd item{pidfd, POLLIN, 0};
        do {
            bigtime_t left = std::max<bigtime_t>(deadline - system_time(), 0);
            ready = ::poll(&item, 1, static_cast<int>(left / 1000));
        } while (ready < 0 && errno == EINTR);
        ::close(pidfd);
    }
    int status = 0;
    if (ready <= 0) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string WithoutCarriageReturns(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

} // namespace

ToolResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const ToolOptions& options, bigtime_t timeout)
{
    const bigtime_t deadline = system_time() + timeout;
    Spawned child = Spawn(program, arguments, options, Errors::kPipe);
    ToolResult result;
    std::vector<pollfd> open;
    for (int fd : {child.out, child.err}) {
        if (fd >= 0)
            open.push_back(pollfd{fd, POLLIN, 0});
    }
    bool hung = false;
    while (std::any_of(open.begin(), open.end(), [](const pollfd& item) { return item.fd >= 0; })) {
        bigtime_t left = deadline - system_time();
        if (left <= 0) {
            hung = true;
            break;
        }
        int ready = ::poll(open.data(), open.size(), static_cast<int>(left / 1000) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        for (pollfd& item : open) {
            if (item.fd < 0 || item.revents == 0)
                continue;
            char chunk[4096];
            ssize_t n = ::read(item.fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // EOF, or EIO from a terminal whose other end has closed.
                ::close(item.fd);
                item.fd = -1;
                continue;
            }
            (item.fd == child.out ? result.out : result.err).append(chunk, static_cast<size_t>(n));
        }
    }
    for (pollfd& item : open) {
        if (item.fd >= 0)
            ::close(item.fd);
    }
    result.status = Reap(child.pid, hung ? system_time() : deadline);
    if (options.terminal)
        result.out = WithoutCarriageReturns(result.out);
    return result;
}

ToolResult RunTool(const std::vector<std::string>& arguments, const ToolOptions& options)
{
    return RunProgram(BinDir() + "/kivel", arguments, options);
}

ToolChild::ToolChild(const std::vector<std::string>& arguments, const ToolOptions& options, bool mergeErrors)
{
    Spawned child = Spawn(BinDir() + "/kivel", arguments, options, mergeErrors ? Errors::kMerge : Errors::kNull);
    fPid = child.pid;
    fOutput = child.out;
}

ToolChild::~ToolChild()
{
    if (!fReaped) {
        ::kill(-fPid, SIGKILL);
        ::kill(fPid, SIGKILL);
        ::waitpid(fPid, nullptr, 0);
    }
    if (fOutput >= 0)
        ::close(fOutput);
}

std::string ToolChild::ReadLine(bigtime_t timeout)
{
    return WithoutCarriageReturns(ReadLineBefore(fOutput, fBuffered, system_time() + timeout));
}

int ToolChild::Wait(bigtime_t timeout)
{
    fReaped = true;
    return Reap(fPid, system_time() + timeout);
}

size_t LineCount(const std::string& text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

} // namespace kivel::test
