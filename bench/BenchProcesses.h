// What the benchmarks share: a private runtime directory with the processes they start, and
// an interleaved race of round-trip kinds.
#ifndef KIVEL_BENCH_PROCESSES_H
#define KIVEL_BENCH_PROCESSES_H

#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kivel::bench {

// A runtime directory of its own for the run, and every process started in it, killed at the end.
class PrivateSystem {
public:
    PrivateSystem();
    ~PrivateSystem();
    const std::string& RuntimeDir() const { return fDir; }
    pid_t Start(const std::vector<std::string>& argv);
    // Starts it and waits until `signature` runs; exits the benchmark if it never does.
    pid_t StartApp(const std::vector<std::string>& argv, const char* signature);

private:
    std::string fDir;
    std::vector<pid_t> fChildren;
};

struct Contender {
    std::string name;
    std::function<void()> roundTrip;
};

// Runs `batches` batches of `rounds` round trips of each contender, interleaved, and gives
// each contender's median batch in microseconds per round trip.
std::map<std::string, double> Race(const std::vector<Contender>& contenders, int rounds, int batches);

// The relay's contenders and figures join here when the relay is built (see bench_relay.cpp).
void AddRelayContenders(PrivateSystem& system, std::vector<Contender>& contenders);
void PrintExtraFigures(PrivateSystem& system);
int RunRelayClient(int argc, char** argv); // bench-roundtrip --relay-client ARGS...

// Where the build put the programs.
std::string BinDir();

} // namespace kivel::bench

#endif
