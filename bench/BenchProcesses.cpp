#include "BenchProcesses.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include <OS.h>
#include <Roster.h>

namespace kivel::bench {

namespace {

// A table of fixed size that a signal handler may read: no allocation, no lock.
constexpr int kMaxLiveChildren = 512;
std::atomic<pid_t> gLiveChildren[kMaxLiveChildren];

void StopLiveChildren()
{
    for (std::atomic<pid_t>& slot : gLiveChildren) {
        pid_t child = slot.exchange(0);
        if (child > 0)
            ::kill(child, SIGTERM);
    }
}

void OnEndingSignal(int signal)
{
    StopLiveChildren();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void StopChildrenAtEnd()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(StopLiveChildren);
        struct sigaction action {};
        action.sa_handler = OnEndingSignal;
        for (int signal : {SIGTERM, SIGINT, SIGHUP})
            ::sigaction(signal, &action, nullptr);
    });
}

} // namespace

pid_t ForkChild()
{
    StopChildrenAtEnd();
    pid_t child = ::fork();
    if (child > 0) {
        for (std::atomic<pid_t>& slot : gLiveChildren) {
            pid_t empty = 0;
            if (slot.compare_exchange_strong(empty, child))
                break;
        }
    }
    return child;
}

pid_t WaitChild(pid_t child, int* status, int options)
{
    pid_t reaped = ::waitpid(child, status, options);
    if (reaped > 0) {
        for (std::atomic<pid_t>& slot : gLiveChildren) {
            pid_t expected = reaped;
            if (slot.compare_exchange_strong(expected, 0))
                break;
        }
    }
    return reaped;
}

PrivateSystem::PrivateSystem(Environment environment, bool adopt)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kivel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    fDir = pattern;
    fEnvironment.emplace_back("KIVEL_RUNTIME_DIR", fDir);
    fEnvironment.insert(fEnvironment.end(), environment.begin(), environment.end());
    if (adopt)
        ::setenv("KIVEL_RUNTIME_DIR", fDir.c_str(), 1);
}

PrivateSystem::~PrivateSystem()
{
    for (pid_t child : fChildren)
        ::kill(child, SIGTERM);
    for (pid_t child : fChildren)
        WaitChild(child, nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(fDir, ignored);
}

pid_t PrivateSystem::Start(const std::vector<std::string>& argv, const Environment& settings)
{
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t child = ForkChild();
    if (child == 0) {
        for (const auto& [name, value] : fEnvironment)
            ::setenv(name.c_str(), value.c_str(), 1);
        for (const auto& [name, value] : settings)
            ::setenv(name.c_str(), value.c_str(), 1);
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
    if (be_roster->WaitForApp(signature, 10000000) != B_OK) {
        std::fprintf(stderr, "bench: %s did not start\n", signature);
        std::exit(1);
    }
    return child;
}

double ProcessCpuMicros(pid_t pid)
{
    clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
    if (pid != 0 && pid != ::getpid() && ::clock_getcpuclockid(pid, &clock) != 0)
        return -1;
    timespec used;
    if (::clock_gettime(clock, &used) != 0)
        return -1;
    return static_cast<double>(used.tv_sec) * 1e6 + static_cast<double>(used.tv_nsec) / 1e3;
}

double CpuMicros(const std::vector<pid_t>& pids)
{
    double total = std::max(0.0, ProcessCpuMicros(0));
    for (pid_t pid : pids)
        total += std::max(0.0, ProcessCpuMicros(pid));
    return total;
}

std::map<std::string, RaceResult> Race(const std::vector<Contender>& contenders, int rounds, int batches)
{
    std::map<std::string, std::vector<double>> times;
    std::map<std::string, std::vector<double>> cpu;
    // One batch of each first, unmeasured: connections made, caches warm.
    for (const Contender& contender : contenders)
        contender.run(rounds / 10 + 1);
    for (int batch = 0; batch < batches; ++batch) {
        for (const Contender& contender : contenders) {
            double cpuBefore = CpuMicros(contender.processes);
            bigtime_t start = system_time();
            contender.run(rounds);
            bigtime_t end = system_time();
            double cpuAfter = CpuMicros(contender.processes);
            times[contender.name].push_back(static_cast<double>(end - start) / rounds);
            cpu[contender.name].push_back((cpuAfter - cpuBefore) / rounds);
        }
    }
    auto median = [](std::vector<double>& values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::map<std::string, RaceResult> results;
    for (const Contender& contender : contenders) {
        results[contender.name].micros = median(times[contender.name]);
        results[contender.name].cpuMicros = median(cpu[contender.name]);
    }
    return results;
}

void Figures::Set(const std::string& key, double value, int decimals)
{
    if (fValues.count(key) == 0)
        fOrder.push_back(key);
    fValues[key] = Figure{value, decimals};
}

void Figures::Merge(const Figures& other)
{
    for (const std::string& key : other.fOrder) {
        const Figure& figure = other.fValues.at(key);
        Set(key, figure.value, figure.decimals);
    }
}

bool Figures::Has(const std::string& key) const
{
    return fValues.count(key) > 0;
}

double Figures::Get(const std::string& key) const
{
    auto found = fValues.find(key);
    return found == fValues.end() ? 0 : found->second.value;
}

void Figures::SetRatio(const std::string& key, const std::string& numerator, const std::string& denominator)
{
    if (Has(numerator) && Has(denominator) && Get(denominator) != 0)
        Set(key, Get(numerator) / Get(denominator), 3);
}

void Figures::Print() const
{
    for (const std::string& key : fOrder) {
        const Figure& figure = fValues.at(key);
        std::printf("%s %.*f\n", key.c_str(), figure.decimals, figure.value);
    }
    std::fflush(stdout);
}

std::string BinDir()
{
    if (const char* dir = std::getenv("KIVEL_BIN_DIR"))
        return dir;
    char self[4096];
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return "build/bin";
    self[length] = '\0';
    return std::filesystem::path(self).parent_path().string();
}

} // namespace kivel::bench
