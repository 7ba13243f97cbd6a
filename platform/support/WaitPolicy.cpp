#include "WaitPolicy.h"

#include <atomic>
#include <bit>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "EnvSettings.h"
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
    bool longWait = !within && waited > kLongWaitWindows * fWindow;
    fMissed = ((fMissed << 1) | (longWait ? 1u : 0u)) & ((1u << kHistory) - 1);
    bool sleep = static_cast<uint32>(std::popcount(fMissed)) >= kMissesToSleep;
    if (!sleep) {
        fSleeping = false;
        fProbeGap = kFirstProbeGap;
    } else if (!fSleeping) {
        fSleeping = true;
        fSinceProbe = 0;
    } else if (fProbing && fProbeGap < kLongestProbeGap) {
        fProbeGap *= 2; // the try did not bring waits back to spinning
    }
    fProbing = false;
    fSpun = false;
}

bigtime_t WaitPolicy::LoopPollWindow()
{
    // Measured (bench-roundtrip): polling this long after a message, before sleeping, keeps
    // the loop awake across the gap of a synchronous exchange through the relay, which on a
    // busy machine is often longer than 20 us (a relayed round trip took 40% longer with 20;
    // 35 and 50 did the same); a loop whose next message comes later stops polling
    // (AdaptiveSpin), and an idle one never polls.
    static const bigtime_t spin = SettingMicros("KIVEL_LOOP_SPIN_US", 35, 10000);
    return spin;
}

bigtime_t WaitPolicy::BusyLoopPollWindow()
{
    // On a machine with no CPU to spare, a poll takes a CPU from a thread that has work, so it
    // pays only where it costs less than the sleep and wake-up it saves: about 10 us here, a
    // futex wait and its wake. Measured (bench-roundtrip): with sixteen clients through two
    // daemons and a nats-server, which keep every CPU busy, the loops' full polls took a tenth
    // of the throughput (remote16_rps, with 10 or 15 us here: 0.59-0.60 of raw NATS instead of
    // 0.54-0.56), while sixteen local clients, whose loops find a message within a few
    // microseconds, lost nothing at 10 us and most of their throughput at 5.
    static const bigtime_t spin = SettingMicros("KIVEL_LOOP_BUSY_SPIN_US", 10, 10000);
    return spin;
}

bigtime_t WaitPolicy::ReplyPollWindow()
{
    // Measured (bench-roundtrip): a waiting sender that polls this long before sleeping is
    // still awake when a relayed reply comes, which saves the wake-up a round trip mostly
    // consists of; it stops polling on a connection whose answers come later (AdaptiveSpin).
    static const bigtime_t spin = SettingMicros("KIVEL_REPLY_SPIN_US", 50, 10000);
    return spin;
}

bigtime_t WaitPolicy::LoopGapPoll(AdaptiveSpin& loop, CpuProbe spare)
{
    bigtime_t poll = loop.Spin();
    if (poll > BusyLoopPollWindow() && !spare())
        poll = BusyLoopPollWindow();
    return poll;
}

bigtime_t WaitPolicy::ReplyPoll(AdaptiveSpin& answers, CpuProbe spare)
{
    // Spinning off, the machine's load is not looked at at all (it costs a file read).
    return answers.Window() > 0 && spare() ? answers.Spin() : 0;
}

} // namespace kivel::platform
