#include "ChildProcesses.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Roster.h>

namespace kivel::test {

TempDir::TempDir(const char* prefix)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    ::chmod(pattern.c_str(), 0700);
    fPath = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(fPath, ignored);
}

IsolatedSystem::IsolatedSystem() : fRuntime("kivel-run"), fVolume("kivel-vol")
{
    ::setenv("KIVEL_RUNTIME_DIR", fRuntime.Path().c_str(), 1);
    ::setenv("KIVEL_BOOT_VOLUME", fVolume.Path().c_str(), 1);
    ::setenv("KIVEL_ALERT", "stderr", 1);
}

IsolatedSystem::~IsolatedSystem()
{
    // Each child leads a process group of its own, so whatever it started (a daemon's servers)
    // goes with it; and whatever still runs in this system's roster goes too.
    for (pid_t child : fChildren) {
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    std::vector<app_info> apps;
    if (be_roster->GetAppList(&apps) == B_OK) {
        for (const app_info& app : apps) {
            if (app.team != ::getpid())
                ::kill(app.team, SIGKILL);
        }
    }
}

pid_t IsolatedSystem::Start(const std::string& program, const std::vector<std::string>& arguments,
                            const std::string& outputFile)
{
    std::vector<char*> argv = kivel::test::ArgvFor(program, arguments);
    pid_t child = ::fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        ::setpgid(0, 0);
        // A test that crashes, or is killed at its timeout, takes its children with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (!outputFile.empty()) {
            int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
                ::close(fd);
            }
        }
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0)
            ::dup2(null, 0);
        ::execv(program.c_str(), argv.data());
        std::fprintf(stderr, "cannot run %s: %s\n", program.c_str(), std::strerror(errno));
        ::_exit(127);
    }
    ::setpgid(child, child); // also here, so that it holds before the child runs
    fChildren.push_back(child);
    return child;
}

pid_t IsolatedSystem::StartApp(const std::string& program, const std::vector<std::string>& arguments,
                               const char* signature, bigtime_t timeout)
{
    pid_t child = Start(program, arguments);
    if (be_roster->WaitForApp(signature, timeout) != B_OK)
        throw std::runtime_error(std::string(signature) + " did not register");
    return child;
}

int IsolatedSystem::Wait(pid_t child, bigtime_t timeout)
{
    bigtime_t deadline = system_time() + timeout;
    for (;;) {
        int status;
        pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0)
            return -1;
        if (system_time() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            return -1;
        }
        ::usleep(2000); // a test's bounded wait for a child's exit; nothing to wait on instead
    }
}

int IsolatedSystem::Stop(pid_t child, int signal)
{
    ::kill(child, signal);
    return Wait(child);
}

std::string BinDir()
{
    const char* dir = std::getenv("KIVEL_BIN_DIR");
    return dir != nullptr ? dir : KIVEL_DEFAULT_BIN_DIR;
}

std::string TestBinDir()
{
    const char* dir = std::getenv("KIVEL_TEST_BIN_DIR");
    return dir != nullptr ? dir : KIVEL_DEFAULT_TEST_BIN_DIR;
}

std::string ReadLineBefore(int fd, std::string& buffered, bigtime_t deadline)
{
    for (;;) {
        if (size_t end = buffered.find('\n'); end != std::string::npos) {
            std::string line = buffered.substr(0, end);
            buffered.erase(0, end + 1);
            return line;
        }
        bigtime_t left = deadline - system_time();
        pollfd item{fd, POLLIN, 0};
        int ready = left > 0 ? ::poll(&item, 1, static_cast<int>(left / 1000) + 1) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return {};
        char chunk[4096];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return {};
        buffered.append(chunk, static_cast<size_t>(n));
    }
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string SocketOf(const std::string& runtimeDir, pid_t team)
{
    std::string prefix = std::to_string(team) + "-";
    for (const auto& entry : std::filesystem::directory_iterator(runtimeDir)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && name.ends_with(".sock"))
            return entry.path().string();
    }
    return "";
}

std::vector<char*> ArgvFor(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

} // namespace kivel::test
