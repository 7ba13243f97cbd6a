// What the benchmarks share: a private runtime directory with the processes they start, the
// CPU time of processes, an interleaved race of round-trip kinds, and the figures they print.
#ifndef KIVEL_BENCH_PROCESSES_H
#define KIVEL_BENCH_PROCESSES_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "PrivateSystem.h"

namespace kivel::bench {

using testkit::Environment;

// A runtime directory and boot volume of its own for the run, and every process started in it,
// stopped at the end (testkit/PrivateSystem.h). The first system of a run is this process's own
// (adopted); another one, for processes started with other settings, is only its children's.
using testkit::PrivateSystem;
// How the benchmarks' systems are: their programs' logs would only mix with the figures, and
// the daemons stop cleanly on SIGTERM, given a moment.
PrivateSystem::Options BenchSystem(Environment environment = {}, bool adopt = true);

// fork(2), the child remembered until it is reaped with WaitChild (waitpid(2)): however the
// benchmark ends, a failure's exit, a SIGTERM from timeout or a ^C, the children it has not
// reaped get a SIGTERM, rather than go on running and holding its output open.
pid_t ForkChild();
pid_t WaitChild(pid_t child, int* status, int options = 0);

// All `size` bytes through a pipe between the benchmark's processes: false once the other end
// is gone.
bool WriteAll(int fd, const void* data, size_t size);
bool ReadAll(int fd, void* data, size_t size);

// CPU time (user and system, every thread) that a running process has used, in microseconds;
// `pid` 0 is this process. A process that ended reads as -1.
double ProcessCpuMicros(pid_t pid);
// The sum over `pids`, this process always included.
double CpuMicros(const std::vector<pid_t>& pids);

// One kind of round trip: `run` makes that many of them. Its CPU is that of this process and
// of `processes`, the others that take part in it, and what `countedCpu` gives (microseconds
// so far) of those that count their own: the clock of a process read from outside moves only
// at the scheduler's ticks while the process runs, a lag of milliseconds for one that never
// sleeps through a batch.
struct Contender {
    std::string name;
    std::function<void(int rounds)> run;
    std::vector<pid_t> processes;
    std::function<double()> countedCpu = {};
};

struct RaceResult {
    double micros = 0;    // per round trip, median batch
    double cpuMicros = 0; // CPU of every process of the case per round trip, median batch
    std::vector<double> batchMicros; // per round trip, each batch in the order they ran
};

// Runs `batches` batches of `rounds` round trips of each contender, interleaved so that the
// machine's load falls on all of them alike.
std::map<std::string, RaceResult> Race(const std::vector<Contender>& contenders, int rounds, int batches);

// The figures of a run, printed as `key value` lines in the order they were set (a key set
// again keeps its place). Other cases merge theirs in before the run prints.
class Figures {
public:
    void Set(const std::string& key, double value, int decimals = 2);
    void Merge(const Figures& other);
    bool Has(const std::string& key) const;
    double Get(const std::string& key) const;
    // key = numerator / denominator, when both are there and the denominator is not 0.
    void SetRatio(const std::string& key, const std::string& numerator, const std::string& denominator);
    // A range, printed as `key low high`.
    void SetRange(const std::string& key, double low, double high, int decimals = 3);
    void Print() const;

private:
    struct Figure {
        double value;
        int decimals;
        bool range = false;
        double high = 0;
    };
    std::vector<std::string> fOrder;
    std::map<std::string, Figure> fValues;
};

// The relay's cases (bench_relay.cpp): the relayed round trip with the default spins and with
// none, KVCL's, the throughput of sixteen clients at once and the bulk round trip. Each starts
// its processes in `system` (a relay daemon, echo servers, KVSV) or in a system of its own.
class RelayCases {
public:
    // `echo` is the echo application of `system` (bench_roundtrip.cpp), which answers PING
    // with one field and BULK with the bytes it got. With `counting` false the daemon of
    // relayed, kvcl, relayed16 and bulk is started with --no-stats.
    RelayCases(PrivateSystem& system, pid_t echo, bool counting = true);
    ~RelayCases();
    void AddContenders(std::vector<Contender>& contenders);
    // The bulk round trip, relayed: a request of `bytes` answered with as many.
    void AddBulkContender(std::vector<Contender>& contenders, size_t bytes);
    // The figures that are no race: the throughput of many clients, measured again at every
    // call (the servers are started at the first).
    void AddFigures(Figures& figures);

private:
    struct State;
    std::unique_ptr<State> fState;
};

// bench-roundtrip's child modes: --relay-client ARGS... and --relay-driver ARGS...
int RunRelayClient(int argc, char** argv);
int RunRelayDriver(int argc, char** argv);

// Where the build put the programs.
std::string BinDir();

} // namespace kivel::bench

#endif
