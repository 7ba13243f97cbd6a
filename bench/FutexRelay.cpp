#include "FutexRelay.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// A word a process sleeps on while it is 0; the value says what came.
struct alignas(64) Doorbell {
    std::atomic<uint32_t> word{0};
};

enum : uint32_t { kNothing = 0, kFromClient = 1, kFromEcho = 2 };

} // namespace

struct FutexRelay::Shared {
    Doorbell client;
    Doorbell relay;
    Doorbell echo;
    uint32_t size = 0;
    char toRelay[kMaxFrame];
    char toEcho[kMaxFrame];
    char fromEcho[kMaxFrame];
    char toClient[kMaxFrame];
};

namespace {

// Waits until `bell` rings, and takes what it says. A member whose client is gone (its parent
// ended) ends too; the client gives up on members that stay silent ten seconds.
uint32_t Await(Doorbell& bell, bool member)
{
    for (int seconds = 0;; ++seconds) {
        if (uint32_t what = bell.word.exchange(kNothing); what != kNothing)
            return what;
        timespec second{1, 0};
        ::syscall(SYS_futex, &bell.word, FUTEX_WAIT, kNothing, &second, nullptr, 0);
        if (member && ::getppid() == 1)
            std::exit(0);
        if (!member && seconds >= 10 && bell.word.load() == kNothing) {
            std::fprintf(stderr, "bench-roundtrip: the futex relay stopped answering\n");
            std::exit(1);
        }
    }
}

void Ring(Doorbell& bell, uint32_t what)
{
    bell.word.store(what);
    ::syscall(SYS_futex, &bell.word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

FutexRelay::Shared* Map(int fd)
{
    void* memory = ::mmap(nullptr, sizeof(FutexRelay::Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return memory == MAP_FAILED ? nullptr : static_cast<FutexRelay::Shared*>(memory);
}

} // namespace

FutexRelay::FutexRelay(PrivateSystem& system, size_t frameSize)
    : fFrameSize(std::min(frameSize, kMaxFrame)), fFrame(fFrameSize, 'x')
{
    std::string path = system.RuntimeDir() + "/futex-relay";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, sizeof(Shared)) != 0 || (fShared = Map(fd)) == nullptr) {
        std::fprintf(stderr, "bench-roundtrip: the futex relay's memory could not be made: %s\n",
                     std::strerror(errno));
        std::exit(1);
    }
    ::close(fd);
    new (fShared) Shared();
    for (const char* role : {"relay", "echo"})
        fChildren.push_back(system.Start("/proc/self/exe", {"--futex-relay-member", role, path}));
}

FutexRelay::~FutexRelay()
{
    if (fShared != nullptr)
        ::munmap(fShared, sizeof(Shared));
}

void FutexRelay::RoundTrip()
{
    fShared->size = static_cast<uint32_t>(fFrameSize);
    std::memcpy(fShared->toRelay, fFrame.data(), fFrameSize);
    Ring(fShared->relay, kFromClient);
    Await(fShared->client, false);
    std::memcpy(fFrame.data(), fShared->toClient, fFrameSize);
}

int RunFutexRelayMember(int argc, char** argv)
{
    if (argc < 4 || std::strcmp(argv[1], "--futex-relay-member") != 0)
        return -1;
    bool relay = std::strcmp(argv[2], "relay") == 0;
    int fd = ::open(argv[3], O_RDWR | O_CLOEXEC);
    FutexRelay::Shared* shared = fd >= 0 ? Map(fd) : nullptr;
    if (shared == nullptr)
        return 1;
    ::close(fd);
    for (;;) {
        if (!relay) {
            Await(shared->echo, true);
            std::memcpy(shared->fromEcho, shared->toEcho, shared->size);
            Ring(shared->relay, kFromEcho);
        } else if (Await(shared->relay, true) == kFromClient) {
            std::memcpy(shared->toEcho, shared->toRelay, shared->size);
            Ring(shared->echo, kFromClient);
        } else {
            std::memcpy(shared->toClient, shared->fromEcho, shared->size);
            Ring(shared->client, kFromEcho);
        }
    }
}

} // namespace kivel::bench
