#include "Settings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "OS.h"
#include "Sys.h"

namespace kivel::platform {

namespace {

// The threads ready to run on the whole machine now, from the kernel's own count, or -1.
int ThreadsReadyToRun()
{
    sys::UniqueFd file;
    std::string text;
    if (sys::Open("/proc/loadavg", O_RDONLY | O_CLOEXEC, &file) != B_OK || sys::ReadAll(file.Get(), 128, &text) != B_OK)
        return -1;
    int running = -1;
    return std::sscanf(text.c_str(), "%*s %*s %*s %d/", &running) == 1 ? running : -1;
}

// The count above is the whole machine's, so it is held against the whole machine's CPUs, not
// the few a process may be pinned to.
int CpusOnline()
{
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    return cpus > 0 ? static_cast<int>(cpus) : 1;
}

} // namespace

bool CpuToSpare()
{
    // Looked at once every couple of milliseconds by whichever thread of the process asks first
    // after that: the count moves slowly next to a spin, and reading it costs a few syscalls.
    constexpr bigtime_t kLookEvery = 2000;
    static const int cpus = CpusOnline();
    static std::atomic<bigtime_t> lookedAt{0};
    static std::atomic<bool> spare{true};
    bigtime_t now = system_time();
    bigtime_t last = lookedAt.load(std::memory_order_relaxed);
    if (now - last >= kLookEvery && lookedAt.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        int ready = ThreadsReadyToRun();
        // The asker is one of them: a CPU is spare when the others leave one free.
        spare.store(ready < 0 || ready <= cpus, std::memory_order_relaxed);
    }
    return spare.load(std::memory_order_relaxed);
}

bigtime_t SettingMicros(const char* name, bigtime_t fallback, bigtime_t max)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return fallback;
    bigtime_t parsed = 0;
    for (const char* digit = value; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9')
            return fallback;
        // With max 500, "99999" stops at 999 and yields 500; the scan goes on to catch a later
        // non-digit.
        if (parsed <= max)
            parsed = parsed * 10 + (*digit - '0'); // stops growing once past max: no overflow
    }
    return parsed > max ? max : parsed;
}

bool SettingFlag(const char* name, bool fallback)
{
    const char* value = std::getenv(name);
    if (value != nullptr && std::strcmp(value, "0") == 0)
        return false;
    if (value != nullptr && std::strcmp(value, "1") == 0)
        return true;
    return fallback;
}

bigtime_t AdaptiveSpin::Spin()
{
    fProbing = false;
    fSpun = false;
    if (fWindow <= 0)
        return 0;
    if (fSleeping) {
        if (++fSinceProbe < fProbeGap)
            return 0;
        fSinceProbe = 0;
        fProbing = true;
    }
    fSpun = true;
    return fWindow;
}

void AdaptiveSpin::Ended(bigtime_t waited)
{
    bool within = waited <= fWindow || (!fSpun && waited <= 2 * fWindow);
    if (within) {
        fMisses = 0;
        fSleeping = false;
        fProbeGap = kFirstProbeGap;
    } else if (fSleeping) {
        if (fProbing && fProbeGap < kLongestProbeGap)
            fProbeGap *= 2;
    } else if (++fMisses >= kMissesToSleep) {
        fSleeping = true;
        fSinceProbe = 0;
    }
    fProbing = false;
    fSpun = false;
}

} // namespace kivel::platform
