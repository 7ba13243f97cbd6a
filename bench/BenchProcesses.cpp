/*
 * Runs a benchmark's helper processes in a temporary runtime directory and times competing round
 * trips. The PrivateSystem constructor exports that directory through KIVEL_RUNTIME_DIR before any
 * child starts, because children inherit the environment at fork. Start records each pid, and the
 * destructor signals and reaps those pids before deleting the directory they were using. Race
 * knows nothing of processes: it only calls the functions it is given.
 */
#include "BenchProcesses.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include <OS.h>
#include <Roster.h>

namespace kivel::bench {

PrivateSystem::PrivateSystem()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kivel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    fDir = pattern;
    ::setenv("KIVEL_RUNTIME_DIR", fDir.c_str(), 1);
}

PrivateSystem::~PrivateSystem()
{
    for (pid_t child : fChildren)
        ::kill(child, SIGTERM);
    // Waiting in a second loop lets the children shut down in parallel.
    for (pid_t child : fChildren)
        ::waitpid(child, nullptr, 0);
    // With an error_code, a failed removal is not thrown out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(fDir, ignored);
}

pid_t PrivateSystem::Start(const std::vector<std::string>& argv)
{
    // These pointers borrow argv's strings, which must stay unchanged until the fork.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        // The processes' logs would only mix with the figures.
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0)
            ::dup2(null, 2);
        ::execv(args[0], args.data());
        std::perror(args[0]);
        ::_exit(127);
    }
    fChildren.push_back(child);
    return child;
}

pid_t PrivateSystem::StartApp(const std::vector<std::string>& argv, const char* signature)
{
    pid_t child = Start(argv);
    // The timeout is in microseconds, so this waits up to ten seconds.
    if (be_roster->WaitForApp(signature, 10000000) != B_OK) {
        std::fprintf(stderr, "bench: %s did not start\n", signature);
        std::exit(1);
    }
    return child;
}

std::map<std::string, double> Race(const std::vector<Contender>& contenders, int rounds, int batches)
{
    std::map<std::string, std::vector<double>> samples;
    // One batch of each first, unmeasured: connections made, caches warm.
    for (const Contender& contender : contenders) {
        // The +1 keeps at least one warm-up call: 1000 rounds give 101, 5 rounds give 1.
        for (int i = 0; i < rounds / 10 + 1; ++i)
            contender.roundTrip();
    }
    for (int batch = 0; batch < batches; ++batch) {
        for (const Contender& contender : contenders) {
            bigtime_t start = system_time();
            for (int i = 0; i < rounds; ++i)
                contender.roundTrip();
            samples[contender.name].push_back(static_cast<double>(system_time() - start) / rounds);
        }
    }
    std::map<std::string, double> medians;
    for (auto& [name, values] : samples) {
        std::sort(values.begin(), values.end());
        // An even count takes the upper middle value: of four, the third smallest.
        medians[name] = values[values.size() / 2];
    }
    return medians;
}

std::string BinDir()
{
    if (const char* dir = std::getenv("KIVEL_BIN_DIR"))
        return dir;
    char self[4096];
    // readlink adds no terminator, so one byte is held back for it.
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return "build/bin";
    self[length] = '\0';
    return std::filesystem::path(self).parent_path().string();
}

} // namespace kivel::bench
