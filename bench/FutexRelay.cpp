#include "FutexRelay.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <new>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kivel::bench {

namespace {

constexpr size_t kMaxFrame = 64 * 1024;
// How long a polling waiter goes on with nothing before it sleeps: far longer than any gap
// within a batch, far shorter than the other cases' batches between two of its own.
constexpr int64_t kPollWindowNanos = 2000000;

// A word a process waits on while it is kNothing (or kAsleep); the value says what came.
struct alignas(64) Doorbell {
    std::atomic<uint32_t> word{0};
};

enum : uint32_t { kNothing = 0, kFromClient = 1, kFromEcho = 2, kAsleep = 3, kRest = 4, kRested = 5 };

} // namespace

struct FutexRelay::Shared {
    Doorbell client;
    Doorbell relay;
    Doorbell echo;
    RelayFrames frames;
    // Each member's CPU time (nanoseconds) when it was last rested.
    std::atomic<int64_t> relayCpu{0};
    std::atomic<int64_t> echoCpu{0};
    char toRelay[kMaxFrame];
    char toEcho[kMaxFrame];
    char fromEcho[kMaxFrame];
    char toClient[kMaxFrame];
};

namespace {

void Pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

int64_t NowNanos()
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Sleeps on `bell` while it holds `asleep`, a second at a time. A member whose client is gone
// (its parent ended) ends; the client gives up on members that stay silent ten seconds.
void Sleep(Doorbell& bell, uint32_t asleep, bool member, int* seconds)
{
    timespec second{1, 0};
    ::syscall(SYS_futex, &bell.word, FUTEX_WAIT, asleep, &second, nullptr, 0);
    if (member && ::getppid() == 1)
        std::exit(0);
    if (!member && ++*seconds >= 10 && bell.word.load() == asleep) {
        std::fprintf(stderr, "bench-roundtrip: the shared-memory relay stopped answering\n");
        std::exit(1);
    }
}

// Waits until `bell` rings, and takes what it says, asleep on its futex.
uint32_t AwaitSleeping(Doorbell& bell, bool member)
{
    for (int seconds = 0;;) {
        if (uint32_t what = bell.word.exchange(kNothing); what != kNothing)
            return what;
        Sleep(bell, kNothing, member, &seconds);
    }
}

// The same, reading the word until it rings; asleep only once nothing came for a window, or at
// once when `rested`. The ringer then sees kAsleep and wakes it.
uint32_t AwaitPolling(Doorbell& bell, bool member, bool rested)
{
    for (int seconds = 0;;) {
        int64_t start = NowNanos();
        for (uint32_t turn = 1; !rested; ++turn) {
            uint32_t what = bell.word.load(std::memory_order_acquire);
            if (what != kNothing && what != kAsleep) {
                // Nobody rings this bell again before its waiter answers.
                bell.word.store(kNothing, std::memory_order_relaxed);
                return what;
            }
            Pause();
            if (turn % 1024 == 0 && NowNanos() - start > kPollWindowNanos)
                break;
        }
        rested = false;
        uint32_t expected = kNothing;
        if (!bell.word.compare_exchange_strong(expected, kAsleep))
            continue;
        while (bell.word.load() == kAsleep)
            Sleep(bell, kAsleep, member, &seconds);
    }
}

uint32_t Await(Doorbell& bell, RelayWait wait, bool member, bool rested = false)
{
    return wait == RelayWait::kPoll ? AwaitPolling(bell, member, rested) : AwaitSleeping(bell, member);
}

int64_t OwnCpuNanos()
{
    timespec used;
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return int64_t(used.tv_sec) * 1000000000 + used.tv_nsec;
}

void Ring(Doorbell& bell, RelayWait wait, uint32_t what)
{
    if (wait == RelayWait::kPoll) {
        if (bell.word.exchange(what) == kAsleep)
            ::syscall(SYS_futex, &bell.word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
        return;
    }
    bell.word.store(what);
    ::syscall(SYS_futex, &bell.word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

FutexRelay::Shared* Map(int fd)
{
    void* memory = ::mmap(nullptr, sizeof(FutexRelay::Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return memory == MAP_FAILED ? nullptr : static_cast<FutexRelay::Shared*>(memory);
}

size_t Fit(size_t size)
{
    return std::clamp<size_t>(size, 1, kMaxFrame);
}

} // namespace

FutexRelay::FutexRelay(PrivateSystem& system, RelayFrames frames, RelayWait wait) : fWait(wait)
{
    frames = RelayFrames{Fit(frames.request), Fit(frames.forwarded), Fit(frames.answer)};
    fFrame.assign(std::max(frames.request, frames.answer), 'x');
    static int made = 0;
    std::string path = system.RuntimeDir() + "/shared-relay-" + std::to_string(++made);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, sizeof(Shared)) != 0 || (fShared = Map(fd)) == nullptr) {
        std::fprintf(stderr, "bench-roundtrip: the shared-memory relay's memory could not be made: %s\n",
                     std::strerror(errno));
        std::exit(1);
    }
    ::close(fd);
    new (fShared) Shared();
    fShared->frames = frames;
    for (const char* role : {"relay", "echo"})
        fChildren.push_back(system.Start("/proc/self/exe", {"--futex-relay-member", role,
                                                            wait == RelayWait::kPoll ? "poll" : "sleep", path}));
}

FutexRelay::~FutexRelay()
{
    if (fShared != nullptr)
        ::munmap(fShared, sizeof(Shared));
}

void FutexRelay::RoundTrip()
{
    std::memcpy(fShared->toRelay, fFrame.data(), fShared->frames.request);
    Ring(fShared->relay, fWait, kFromClient);
    Await(fShared->client, fWait, false);
    std::memcpy(fFrame.data(), fShared->toClient, fShared->frames.answer);
}

void FutexRelay::Rest()
{
    Ring(fShared->relay, fWait, kRest);
    if (Await(fShared->client, fWait, false) != kRested) {
        std::fprintf(stderr, "bench-roundtrip: the shared-memory relay answered a rest with a frame\n");
        std::exit(1);
    }
}

double FutexRelay::RestedCpuMicros() const
{
    return static_cast<double>(fShared->relayCpu.load() + fShared->echoCpu.load()) / 1e3;
}

int RunFutexRelayMember(int argc, char** argv)
{
    if (argc < 5 || std::strcmp(argv[1], "--futex-relay-member") != 0)
        return -1;
    bool relay = std::strcmp(argv[2], "relay") == 0;
    RelayWait wait = std::strcmp(argv[3], "poll") == 0 ? RelayWait::kPoll : RelayWait::kSleep;
    int fd = ::open(argv[4], O_RDWR | O_CLOEXEC);
    FutexRelay::Shared* shared = fd >= 0 ? Map(fd) : nullptr;
    if (shared == nullptr)
        return 1;
    ::close(fd);
    const RelayFrames frames = shared->frames;
    // A rest goes from the client through the relay to the echo, and its answer back, each
    // member telling its CPU before it answers and sleeping after.
    bool rested = false;
    for (;;) {
        if (!relay) {
            uint32_t what = Await(shared->echo, wait, true, rested);
            rested = what == kRest;
            if (rested) {
                shared->echoCpu.store(OwnCpuNanos());
                Ring(shared->relay, wait, kRested);
                continue;
            }
            std::memcpy(shared->fromEcho, shared->toEcho, frames.answer);
            Ring(shared->relay, wait, kFromEcho);
            continue;
        }
        uint32_t what = Await(shared->relay, wait, true, rested);
        rested = false;
        if (what == kFromClient) {
            std::memcpy(shared->toEcho, shared->toRelay, frames.forwarded);
            Ring(shared->echo, wait, kFromClient);
        } else if (what == kFromEcho) {
            std::memcpy(shared->toClient, shared->fromEcho, frames.answer);
            Ring(shared->client, wait, kFromEcho);
        } else if (what == kRest) {
            Ring(shared->echo, wait, kRest);
        } else if (what == kRested) {
            shared->relayCpu.store(OwnCpuNanos());
            rested = true;
            Ring(shared->client, wait, kRested);
        }
    }
}

} // namespace kivel::bench
