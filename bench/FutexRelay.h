// What a relay of sleeping hand-overs costs on this machine at the least: three processes
// that pass a frame along through shared memory, each hand-over a copy and a futex wake of a
// process asleep on it, and nothing else. The client (this process) hands the frame to a relay,
// the relay to an echo, the echo back to the relay and the relay back to the client: four
// hand-overs, the road of a relayed round trip with every spin off.
#ifndef KIVEL_BENCH_FUTEX_RELAY_H
#define KIVEL_BENCH_FUTEX_RELAY_H

#include <cstddef>
#include <sys/types.h>
#include <vector>

#include "BenchProcesses.h"

namespace kivel::bench {

class FutexRelay {
public:
    // Starts the relay and the echo (this program again, with --futex-relay-member) in
    // `system`; frames of `frameSize` bytes.
    FutexRelay(PrivateSystem& system, size_t frameSize);
    ~FutexRelay();
    FutexRelay(const FutexRelay&) = delete;
    FutexRelay& operator=(const FutexRelay&) = delete;

    void RoundTrip();
    std::vector<pid_t> Children() const { return fChildren; }

    struct Shared;

private:
    Shared* fShared = nullptr;
    size_t fFrameSize;
    std::vector<char> fFrame;
    std::vector<pid_t> fChildren;
};

// When `argv` names the member mode (--futex-relay-member relay|echo FILE), runs it and returns
// its exit status; -1 otherwise.
int RunFutexRelayMember(int argc, char** argv);

} // namespace kivel::bench

#endif
