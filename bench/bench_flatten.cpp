// bench-flatten: what a message costs on its way through the transport, flattened on one side
// and parsed on the other. Reported against a baseline measured in the same run: copying the
// same flattened bytes twice, the least any flatten plus parse must move.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Message.h"

namespace {

// Ten fields of nine types, one of them a nested message, so that the cost is not that of a single
// field type.
BMessage TenFields()
{
    BMessage inner('FACT');
    inner.AddInt32("FactorialArg", 20);
    BMessage m('kvrq');
    m.AddString("ServerNode", "node-1");
    m.AddString("ServerSignature", "application/x-vnd.hdw-KVSV");
    m.AddMessage("ClientMessage", &inner);
    m.AddInt32("Serial", 12345);
    m.AddInt64("Deadline", 1700000000000000LL);
    m.AddDouble("Result", 2.43290200817664e18);
    m.AddBool("WantsReply", true);
    m.AddInt8("Priority", 3);
    m.AddFloat("Load", 0.25f);
    // The explicit length of 8 leaves out the literal's terminating zero.
    m.AddData("Cookie", B_RAW_TYPE, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    return m;
}

BMessage OneField()
{
    BMessage m('FACT');
    m.AddInt32("FactorialArg", 20);
    return m;
}

void RoundTrip(benchmark::State& state, const BMessage& source)
{
    // Buffer and target outlive the iterations, so storage grown in the first pass can be reused
    // and later passes need not pay for the buffer's allocation again.
    std::vector<char> buffer;
    BMessage target;
    for (auto _ : state) {
        // Sizing is timed too, since the buffer cannot be prepared without it.
        const ssize_t size = source.FlattenedSize();
        buffer.resize(size_t(size));
        source.Flatten(buffer.data(), size);
        target.Unflatten(buffer.data(), buffer.size());
        benchmark::DoNotOptimize(target.what);
    }
}

void CopyBaseline(benchmark::State& state, const BMessage& source)
{
    // Flattening happens once, before the timed loop, which leaves only the two copies to measure.
    std::vector<char> flat(size_t(source.FlattenedSize()));
    source.Flatten(flat.data(), ssize_t(flat.size()));
    std::vector<char> buffer;
    std::string target;
    for (auto _ : state) {
        buffer.assign(flat.begin(), flat.end());
        target.assign(buffer.data(), buffer.size());
        benchmark::DoNotOptimize(target.data());
        // Makes the compiler treat the copied bytes as observed, so it cannot drop the writes.
        benchmark::ClobberMemory();
    }
}

void BM_RoundTripTenFields(benchmark::State& state)
{
    RoundTrip(state, TenFields());
}
void BM_CopyTenFields(benchmark::State& state)
{
    CopyBaseline(state, TenFields());
}
void BM_RoundTripOneField(benchmark::State& state)
{
    RoundTrip(state, OneField());
}
void BM_CopyOneField(benchmark::State& state)
{
    CopyBaseline(state, OneField());
}

// The registered names are the function names, and main looks the times up by them; a renamed
// benchmark loses its ratio line without an error.
BENCHMARK(BM_RoundTripTenFields);
BENCHMARK(BM_CopyTenFields);
BENCHMARK(BM_RoundTripOneField);
BENCHMARK(BM_CopyOneField);

// Prints as usual and keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // Aggregate rows, such as means over repetitions, are left out; a later run of the
            // same name replaces the earlier time.
            if (run.run_type == Run::RT_Iteration)
                fTimes[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatio(const char* label, const std::string& measured, const std::string& baseline)
    {
        const auto m = fTimes.find(measured);
        const auto b = fTimes.find(baseline);
        // A benchmark filter can leave either side out, and a zero baseline cannot be divided by,
        // so no line is printed then. Otherwise 300 against 100 prints 3.0.
        if (m == fTimes.end() || b == fTimes.end() || b->second <= 0)
            return;
        std::printf("%-40s %8.1f x the copy baseline\n", label, m->second / b->second);
    }

private:
    std::map<std::string, double> fTimes;
};

} // namespace

int main(int argc, char** argv)
{
    // Initialize takes the library's own flags out of argv, so whatever remains is reported as
    // unrecognized.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The ratios must come after the run, which fills the reporter's times.
    reporter.PrintRatio("flatten + unflatten, ten fields:", "BM_RoundTripTenFields",
                        "BM_CopyTenFields");
    reporter.PrintRatio("flatten + unflatten, one field:", "BM_RoundTripOneField",
                        "BM_CopyOneField");
    return 0;
}
