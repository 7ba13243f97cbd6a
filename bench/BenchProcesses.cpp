/*
 * Starts and reaps the benchmarks' child processes, moves bytes between them, times competing
 * round trips and collects the figures to print. ForkChild puts each pid in a global table and
 * WaitChild takes it out again; an exit handler and a signal handler send SIGTERM to what is still
 * there. Race brackets each batch with readings of the clock and of CpuMicros, then reduces the
 * batches to medians. Figures keeps its values in a map and their printing order in a separate
 * vector.
 */
#include "BenchProcesses.h"

#include <algorithm>
#include <cerrno>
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

namespace kivel::bench {

namespace {

// A table of fixed size that a signal handler may read: no allocation, no lock.
constexpr int kMaxLiveChildren = 512;
// 0 marks a free slot, a positive value a child not yet reaped.
std::atomic<pid_t> gLiveChildren[kMaxLiveChildren];

void StopLiveChildren()
{
    for (std::atomic<pid_t>& slot : gLiveChildren) {
        // Taking the pid and emptying the slot in one step means a signal that interrupts the exit
        // handler doesn't signal the same child twice.
        pid_t child = slot.exchange(0);
        if (child > 0)
            ::kill(child, SIGTERM);
    }
}

void OnEndingSignal(int signal)
{
    // The children go first, since the raise below ends this process. The default action is
    // restored so that the parent sees a death by this signal.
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
            // Reset for each slot: a failed exchange overwrites it with the pid it found there.
            pid_t empty = 0;
            if (slot.compare_exchange_strong(empty, child))
                break;
        }
    }
    return child;
}

bool WriteAll(int fd, const void* data, size_t size)
{
    const char* at = static_cast<const char*>(data);
    // A pipe may take only part: of 10 bytes with 4 written, `at` moves on by 4 and 6 remain. A
    // size of 0 succeeds without a call.
    while (size > 0) {
        ssize_t n = ::write(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, void* data, size_t size)
{
    char* at = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 is end of file: the other end closed before `size` bytes came, and `data` may be
        // partly filled.
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

pid_t WaitChild(pid_t child, int* status, int options)
{
    pid_t reaped = ::waitpid(child, status, options);
    // With WNOHANG a child still running gives 0, so its slot stays. The search uses the pid
    // returned, as `child` may be -1 for whichever ends first.
    if (reaped > 0) {
        for (std::atomic<pid_t>& slot : gLiveChildren) {
            pid_t expected = reaped;
            if (slot.compare_exchange_strong(expected, 0))
                break;
        }
    }
    return reaped;
}

PrivateSystem::Options BenchSystem(Environment environment, bool adopt)
{
    PrivateSystem::Options options;
    options.environment = std::move(environment);
    options.adopt = adopt;
    options.grace = 3000000;
    options.child.err = testkit::Child::Stream::kNull;
    return options;
}

double ProcessCpuMicros(pid_t pid)
{
    clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
    // clock_getcpuclockid returns an error number, not -1, hence the test against 0.
    if (pid != 0 && pid != ::getpid() && ::clock_getcpuclockid(pid, &clock) != 0)
        return -1;
    timespec used;
    if (::clock_gettime(clock, &used) != 0)
        return -1;
    return static_cast<double>(used.tv_sec) * 1e6 + static_cast<double>(used.tv_nsec) / 1e3;
}

double CpuMicros(const std::vector<pid_t>& pids)
{
    // The floor of 0 keeps the -1 of an ended process out of the sum.
    double total = std::max(0.0, ProcessCpuMicros(0));
    for (pid_t pid : pids)
        total += std::max(0.0, ProcessCpuMicros(pid));
    return total;
}

std::map<std::string, RaceResult> Race(const std::vector<Contender>& contenders, int rounds, int batches)
{
    std::map<std::string, std::vector<double>> times;
    std::map<std::string, std::vector<double>> cpu;
    auto cpuOf = [](const Contender& contender) {
        return CpuMicros(contender.processes) + (contender.countedCpu ? contender.countedCpu() : 0.0);
    };
    // One batch of each first, unmeasured: connections made, caches warm.
    for (const Contender& contender : contenders)
        contender.run(rounds / 10 + 1);
    for (int batch = 0; batch < batches; ++batch) {
        for (const Contender& contender : contenders) {
            // CPU is read outside the two clock readings, so that the cost of reading it doesn't
            // count as round-trip time.
            double cpuBefore = cpuOf(contender);
            bigtime_t start = system_time();
            contender.run(rounds);
            bigtime_t end = system_time();
            double cpuAfter = cpuOf(contender);
            times[contender.name].push_back(static_cast<double>(end - start) / rounds);
            cpu[contender.name].push_back((cpuAfter - cpuBefore) / rounds);
        }
    }
    auto median = [](std::vector<double>& values) {
        std::sort(values.begin(), values.end());
        // The upper middle for an even count: of 4 values, the third. `batches` must be at least
        // 1, or there is no element to take.
        return values[values.size() / 2];
    };
    std::map<std::string, RaceResult> results;
    for (const Contender& contender : contenders) {
        // Copied before median sorts the vector in place, which would lose the order the batches
        // ran in.
        results[contender.name].batchMicros = times[contender.name];
        results[contender.name].micros = median(times[contender.name]);
        results[contender.name].cpuMicros = median(cpu[contender.name]);
    }
    return results;
}

void Figures::Set(const std::string& key, double value, int decimals)
{
    if (fValues.count(key) == 0)
        fOrder.push_back(key);
    // Replaces the whole figure, so a key that held a range becomes a single value again.
    fValues[key] = Figure{value, decimals};
}

void Figures::Merge(const Figures& other)
{
    for (const std::string& key : other.fOrder) {
        // Only reserves the key's place in the order; the assignment after it brings decimals and
        // range along too.
        Set(key, 0);
        fValues[key] = other.fValues.at(key);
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
    // When the test fails, `key` keeps whatever it had. 3 over 4 prints as 0.750.
    if (Has(numerator) && Has(denominator) && Get(denominator) != 0)
        Set(key, Get(numerator) / Get(denominator), 3);
}

void Figures::SetRange(const std::string& key, double low, double high, int decimals)
{
    // Must come first, because Set clears the range.
    Set(key, low, decimals);
    fValues[key].range = true;
    fValues[key].high = high;
}

void Figures::Print() const
{
    for (const std::string& key : fOrder) {
        const Figure& figure = fValues.at(key);
        if (figure.range)
            std::printf("%s %.*f %.*f\n", key.c_str(), figure.decimals, figure.value, figure.decimals, figure.high);
        else
            std::printf("%s %.*f\n", key.c_str(), figure.decimals, figure.value);
    }
    std::fflush(stdout);
}

std::string BinDir()
{
    if (const char* dir = std::getenv("KIVEL_BIN_DIR"))
        return dir;
    char self[4096];
    // readlink adds no terminator, so one byte is kept back for it.
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return "build/bin";
    self[length] = '\0';
    return std::filesystem::path(self).parent_path().string();
}

} // namespace kivel::bench
