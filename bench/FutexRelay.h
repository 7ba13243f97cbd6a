// What a relay of hand-overs through shared memory costs on this machine at the least: three
// processes that pass a frame along, each hand-over a copy and a word set, and nothing else.
// The client (this process) hands the request to a relay, the relay to an echo, the echo its
// answer back to the relay and the relay to the client: four hand-overs, the road of a relayed
// round trip. Two ways of waiting for the next frame:
//  - sleeping (futex_relay): each waiter sleeps on its word's futex and is woken by the one who
//    sets it, the road of a relayed round trip with every spin off;
//  - polling (spin_relay): each waiter reads its word in a loop with a pause between reads and
//    never sleeps while frames keep coming, what a relay that polls through every hand-over
//    costs at the least. Its members sleep when the client rests it (after each batch), or
//    after a while with nothing, so that they do not take CPUs from the other cases. Their CPU
//    is what each of them reads of its own clock when it is rested: read from outside, the
//    clock of a process that polls through a whole batch lags by a scheduler tick.
#ifndef KIVEL_BENCH_FUTEX_RELAY_H
#define KIVEL_BENCH_FUTEX_RELAY_H

#include <cstddef>
#include <sys/types.h>
#include <vector>

#include "BenchProcesses.h"

namespace kivel::bench {

// The frames of the road, each its length, header and flattened message in all: the request
// the client sends the relay (its envelope), the request the relay hands the server, and the
// answer, which goes back as it came.
struct RelayFrames {
    size_t request = 0;
    size_t forwarded = 0;
    size_t answer = 0;
};

enum class RelayWait { kSleep, kPoll };

class FutexRelay {
public:
    // Starts the relay and the echo (this program again, with --futex-relay-member) in
    // `system`.
    FutexRelay(PrivateSystem& system, RelayFrames frames, RelayWait wait = RelayWait::kSleep);
    ~FutexRelay();
    FutexRelay(const FutexRelay&) = delete;
    FutexRelay& operator=(const FutexRelay&) = delete;

    void RoundTrip();
    // Polling: puts the members to sleep until the next round trip, each of them telling its
    // CPU time first.
    void Rest();
    // The CPU time of the members (microseconds) when they were last rested.
    double RestedCpuMicros() const;
    std::vector<pid_t> Children() const { return fChildren; }

    struct Shared;

private:
    Shared* fShared = nullptr;
    RelayWait fWait;
    std::vector<char> fFrame;
    std::vector<pid_t> fChildren;
};

// When `argv` names the member mode (--futex-relay-member relay|echo sleep|poll FILE), runs it
// and returns its exit status; -1 otherwise.
int RunFutexRelayMember(int argc, char** argv);

} // namespace kivel::bench

#endif
