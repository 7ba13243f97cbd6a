/*
 * Measures what the relay daemon spends on CPU per request when requests come at a fixed pace. The
 * parent process keeps two complete systems up at once, which differ only in the daemon's
 * environment, and alternates batches between them. For a batch it writes a Command down a pipe to
 * that system's driver, which sends the paced requests through the daemon to the echo server and
 * writes back a Done. The parent reads the daemon's CPU clock on either side of that exchange. A
 * driver takes commands only after it has written one ready byte.
 */
#include "TrickleCase.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <Message.h>
#include <Messenger.h>
#include <OS.h>
#include <Roster.h>
#include <kivel.h>

#include "RelayProtocol.h"

namespace kivel::bench {

namespace {

constexpr const char* kSignature = "application/x-vnd.kivel-bench-trickle-echo";

// Crosses the pipe as raw bytes, which works because both ends are the same executable.
struct Command {
    int32 rounds = 0; // 0: stop
    int32 gapMicros = 0;
};

// What the driver reports of a batch: the median round trip.
struct Done {
    double roundTripMicros = 0;
};

// For the parent only; the driver reports failure by its exit status and the closing of its pipe.
[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "bench-roundtrip: %s\n", what);
    std::exit(1);
}

// For an even count this is the upper of the middle two: 1, 2, 3, 4 gives 3. No values give 0.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// A daemon, an echo server and a driver in a runtime directory of their own; the daemon with
// `daemonSettings` besides.
struct TrickleSystem {
    // Declared first and so destroyed last, after the destructor's body has told the driver to
    // stop.
    PrivateSystem system{BenchSystem({}, false)};
    pid_t daemon = -1;
    int command = -1;
    int done = -1;

    explicit TrickleSystem(const Environment& daemonSettings)
    {
        testkit::Child::Options daemonOptions;
        daemonOptions.err = testkit::Child::Stream::kNull;
        daemonOptions.environment = daemonSettings;
        daemon = system.Launch(BinDir() + "/kiveld", {}, daemonOptions).Pid();
        system.Start("/proc/self/exe", {"--serve-echo", kSignature});
        int toDriver[2];
        int fromDriver[2];
        if (::pipe(toDriver) != 0 || ::pipe(fromDriver) != 0)
            Fail("pipe failed");
        // This process's ends stay out of every child; the driver's go to the driver alone, the
        // last child started here.
        ::fcntl(toDriver[1], F_SETFD, FD_CLOEXEC);
        ::fcntl(fromDriver[0], F_SETFD, FD_CLOEXEC);
        // The driver gets its pipe ends by number, so these two stay inheritable. Closing the
        // parent's copies afterwards lets the read of the ready byte end if the driver exits
        // early.
        system.Start("/proc/self/exe", {"--trickle-driver", kSignature, std::to_string(toDriver[0]),
                                        std::to_string(fromDriver[1])});
        ::close(toDriver[0]);
        ::close(fromDriver[1]);
        command = toDriver[1];
        done = fromDriver[0];
        char ready;
        if (!ReadAll(done, &ready, 1))
            Fail("the trickle driver did not start (its daemon or echo application did not run)");
    }

    ~TrickleSystem()
    {
        // A default Command has 0 rounds, which the driver takes as the stop.
        Command stop;
        (void)WriteAll(command, &stop, sizeof stop);
        ::close(command);
        ::close(done);
    }

    // The daemon's CPU per request over `rounds` requests `gap` apart; the round trip in `*us`.
    double Batch(int rounds, bigtime_t gap, double* us)
    {
        // Both readings enclose the whole batch, so CPU used in the gaps between requests counts
        // too.
        double before = ProcessCpuMicros(daemon);
        Command batch{rounds, static_cast<int32>(gap)};
        Done result;
        if (!WriteAll(command, &batch, sizeof batch) || !ReadAll(done, &result, sizeof result))
            Fail("the trickle driver stopped");
        double after = ProcessCpuMicros(daemon);
        if (before < 0 || after < 0)
            Fail("the trickle case's daemon stopped");
        *us = result.roundTripMicros;
        // 2500 us over 100 requests gives 25. `rounds` must be above 0, being the divisor here and
        // the stop value in a Command.
        return (after - before) / rounds;
    }
};

} // namespace

void AddTrickleFigures(Figures& figures, int batches)
{
    TrickleSystem polling(Environment{});
    TrickleSystem quiet(Environment{{"KIVEL_LOOP_SPIN_US", "0"}});
    struct Gap {
        const char* name;
        bigtime_t micros;
        int rounds;
    };
    double worst = 0;
    for (const Gap& gap : {Gap{"trickle10ms", 10000, 100}, Gap{"trickle1ms", 1000, 400}}) {
        double us;
        polling.Batch(10, gap.micros, &us); // connections made, both at this pace
        quiet.Batch(10, gap.micros, &us);
        std::vector<double> cpu, quietCpu, latency, quietLatency;
        // Alternating the two daemons spreads a change in machine load over both. `us` is saved
        // after each call because the next overwrites it.
        for (int batch = 0; batch < batches; ++batch) {
            cpu.push_back(polling.Batch(gap.rounds, gap.micros, &us));
            latency.push_back(us);
            quietCpu.push_back(quiet.Batch(gap.rounds, gap.micros, &us));
            quietLatency.push_back(us);
        }
        std::string name = gap.name;
        figures.Set(name + "_cpu_us", Median(cpu));
        figures.Set(name + "_nospin_cpu_us", Median(quietCpu));
        figures.Set(name + "_us", Median(latency));
        figures.Set(name + "_nospin_us", Median(quietLatency));
        figures.SetRatio(name + "_cpu_ratio", name + "_cpu_us", name + "_nospin_cpu_us");
        worst = std::max(worst, figures.Get(name + "_cpu_ratio"));
    }
    figures.Set("trickle_cpu_ratio", worst, 3);
}

// Exit status: 2 for missing arguments, 1 for a failure, 0 once told to stop or when the command
// pipe closes.
int RunTrickleDriver(int argc, char** argv)
{
    int at = 1;
    while (at < argc && std::strcmp(argv[at], "--trickle-driver") != 0)
        ++at;
    if (at >= argc)
        return -1;
    if (argc - at < 4) {
        std::fprintf(stderr, "usage: bench-roundtrip --trickle-driver SIGNATURE COMMAND_FD DONE_FD\n");
        return 2;
    }
    const char* signature = argv[at + 1];
    int command = std::atoi(argv[at + 2]);
    int done = std::atoi(argv[at + 3]);
    // Up to 10 s for each application. Returning here sends no ready byte, which the parent's
    // constructor reports as a failed start.
    if (be_roster->WaitForApp(relay::kDaemonSignature, 10000000) != B_OK
        || be_roster->WaitForApp(signature, 10000000) != B_OK)
        return 1;
    BMessenger daemon(relay::kDaemonSignature);
    KIVEL_Messenger relay(daemon, relay::kLocalNodeAlias, signature);
    BMessage request('PING');
    BMessage reply;
    char byte = 1;
    if (!WriteAll(done, &byte, 1))
        return 1;
    for (;;) {
        Command batch;
        if (!ReadAll(command, &batch, sizeof batch) || batch.rounds <= 0)
            return 0;
        std::vector<double> times;
        // Slots start afresh with each batch, so idle time between batches is never made up in a
        // burst.
        bigtime_t next = system_time();
        for (int32 i = 0; i < batch.rounds; ++i) {
            // Each request leaves at its slot, however long the one before took.
            for (bigtime_t now = system_time(); now < next; now = system_time())
                snooze(next - now);
            // Counted from the slot, not from the send: with a 1000 us gap, a request taking 1300
            // us delays the next to 1300, but the one after can still leave at 2000.
            next += batch.gapMicros;
            // Without this, every round would add another item to "value" and the request would
            // grow.
            request.MakeEmpty();
            request.AddInt32("value", 1);
            bigtime_t start = system_time();
            status_t status = relay.SendMessage(&request, &reply, B_INFINITE_TIMEOUT, B_INFINITE_TIMEOUT);
            if (status != B_OK || reply.what != 'RSLT')
                return 1;
            times.push_back(static_cast<double>(system_time() - start));
        }
        Done result{Median(times)};
        if (!WriteAll(done, &result, sizeof result))
            return 1;
    }
}

} // namespace kivel::bench
