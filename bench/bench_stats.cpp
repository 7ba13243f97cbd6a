// bench-stats: what the relay's statistics add to each request on a forwarding loop, alone:
// the count at its arrival and at its end (Started and Finished on a key the loop knows),
// with the answer's flattened size the forwarder reads for it, the same on several loops at
// once, each in its shard (made one after the other, as the daemon makes its loops'), and a
// read of every row.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <Message.h>

#include "RelayStats.h"

namespace {

using kivel::relay::RelayStats;

const std::string kNode = "node-a";
const std::string kSignature = "application/x-vnd.kivel-bench-echo";

void BM_CountOneRequest(benchmark::State& state)
{
    RelayStats stats;
    auto shard = stats.NewShard();
    BMessage reply('RSLT');
    reply.AddInt32("value", 2);
    uint64 micros = 4;
    for (auto _ : state) {
        auto* entry = shard->Started(kNode, kSignature, 'PING', 40);
        shard->Finished(entry, B_OK, reply.what, static_cast<size_t>(reply.FlattenedSize()), micros);
        micros = (micros * 7 + 3) % 5000; // times all over the histogram
    }
}
BENCHMARK(BM_CountOneRequest);

void BM_CountOnLoops(benchmark::State& state)
{
    static RelayStats stats;
    static std::vector<std::shared_ptr<RelayStats::Shard>> shards = [] {
        std::vector<std::shared_ptr<RelayStats::Shard>> made;
        for (int loop = 0; loop < 16; ++loop)
            made.push_back(stats.NewShard());
        return made;
    }();
    RelayStats::Shard& shard = *shards[static_cast<size_t>(state.thread_index()) % shards.size()];
    uint64 micros = 4;
    for (auto _ : state) {
        auto* entry = shard.Started(kNode, kSignature, 'PING', 40);
        shard.Finished(entry, B_OK, 'RSLT', 40, micros);
        micros = (micros * 7 + 3) % 5000;
    }
}
BENCHMARK(BM_CountOnLoops)->Threads(1)->Threads(8)->Threads(15)->UseRealTime();

void BM_ReadRows(benchmark::State& state)
{
    RelayStats stats;
    for (int loop = 0; loop < 16; ++loop) {
        auto shard = stats.NewShard();
        for (int64 key = 0; key < state.range(0); ++key)
            shard->Finished(shard->Started(kNode, kSignature + std::to_string(key), 'PING', 40), B_OK, 'RSLT', 40, 9);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(stats.Read());
}
BENCHMARK(BM_ReadRows)->Arg(10)->Arg(512);

} // namespace

BENCHMARK_MAIN();
