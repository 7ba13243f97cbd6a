// What the relay did since it started, for `kivel stats`: for each (node, server signature,
// request code) the requests that came, the answers passed on, the error replies by status,
// those still in flight, the bytes each way, and the round trip's time in a histogram.
//
// Counting sits on the forwarding path, so each forwarder counts in a shard of its own, which
// only its own thread writes. The counts of an answer are relaxed atomics that thread alone
// stores, so that a request costs it no lock and no read-modify-write; a reader (a `kivel stats`
// or a scrape now and then) copies them while they move, each count exact, and a key's counts
// at most the requests that were finishing apart (never a negative number in flight: a
// finished request is stored after its start, and read before it). The shard's lock is taken
// by its thread only to add a key or count an error reply, which readers read under it. Each
// shard and each entry has cache lines of its own, since the loops' threads that write them
// were made side by side. The keys are shared: a key a shard has not met yet is looked up in
// the registry, under its lock, once per shard; past kMaxStatsKeys distinct keys every new one
// is counted in the overflow row (and, not being remembered, looked up each time). What the
// statistics hold is bounded by the cap: a shard has an entry per key it met, at most
// kMaxStatsKeys and the overflow row.
#ifndef KIVEL_DAEMON_RELAY_STATS_H
#define KIVEL_DAEMON_RELAY_STATS_H

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Message.h>
#include <SupportDefs.h>

namespace kivel::relay {

// Distinct (node, signature, code) keys counted apart; the rest share the overflow row.
constexpr size_t kMaxStatsKeys = 512;

// Round-trip times in µs, in log-linear buckets: each power of two is cut in kSteps equal
// steps, so a bucket is at most 1/kSteps of its values wide and its middle is within
// 1/(2 kSteps) of any of them. Times under 2 kSteps µs have a bucket each; times of 2^kTopBit µs
// and more share the last bucket (the largest is kept exactly all the same).
class LatencyHistogram {
public:
    static constexpr int kStepBits = 4;
    static constexpr uint64 kSteps = uint64(1) << kStepBits;
    static constexpr int kTopBit = 36; // some 19 hours
    static constexpr size_t kBuckets = 2 * kSteps + (kTopBit - kStepBits - 1) * kSteps;

    static size_t BucketOf(uint64 micros);
    // The least time of `bucket`, and the least of the next one.
    static uint64 LowerBound(size_t bucket);
    static uint64 UpperBound(size_t bucket);

    void Add(uint64 micros);
    void Merge(const LatencyHistogram& other);

    uint64 Count() const { return fCount; }
    uint64 Max() const { return fMax; }
    uint64 Min() const { return fCount == 0 ? 0 : fMin; }
    uint64 Sum() const { return fSum; }
    // The time under which a share `q` (0 to 1) of the times fall: the middle of the bucket
    // that holds it, kept within the least and the largest time seen (the largest for the
    // last bucket, which has no upper bound); 0 without times.
    uint64 Quantile(double q) const;
    uint64 InBucket(size_t bucket) const { return fBuckets[bucket]; }

    // A histogram of these buckets, with the sum, the least and the largest of its times; its
    // count is the buckets' sum.
    static LatencyHistogram Of(const std::array<uint64, kBuckets>& buckets, uint64 sum, uint64 min, uint64 max);

private:
    std::array<uint64, kBuckets> fBuckets{};
    uint64 fCount = 0;
    uint64 fSum = 0;
    uint64 fMin = ~uint64(0);
    uint64 fMax = 0;
};

struct StatsKey {
    std::string node;
    std::string signature;
    uint32 what = 0;
    bool operator<(const StatsKey& other) const
    {
        return std::tie(node, signature, what) < std::tie(other.node, other.signature, other.what);
    }
    bool operator==(const StatsKey& other) const
    {
        return what == other.what && node == other.node && signature == other.signature;
    }
};

// The counts of one key (or of the overflow row).
struct StatsCounts {
    uint64 requests = 0;
    uint64 answers = 0;
    uint64 notUnderstood = 0; // answers that were B_MESSAGE_NOT_UNDERSTOOD
    uint64 bytesIn = 0;  // the requests, flattened, as the clients sent them
    uint64 bytesOut = 0; // what went back: the servers' answers and the error replies
    std::vector<std::pair<status_t, uint64>> errors; // error replies by status
    LatencyHistogram latency;                         // of those finished

    uint64 Errors() const;
    uint64 InFlight() const { return requests - answers - Errors(); }
    void Merge(const StatsCounts& other);
};

class RelayStats {
public:
    class Shard;

    RelayStats() = default;
    RelayStats(const RelayStats&) = delete;
    RelayStats& operator=(const RelayStats&) = delete;

    // A shard for one forwarder; kept here after the forwarder has gone, its counts with it.
    std::shared_ptr<Shard> NewShard();

    struct Row {
        StatsKey key;
        bool overflow = false;
        StatsCounts counts;
    };
    // Every shard merged, by key; the overflow row last, when anything overflowed.
    std::vector<Row> Read() const;

    // Read() as kStatsReply, for the tool or another node's daemon: the daemon's `node`, the
    // rows whose signature matches `signatureGlob` (all when empty).
    BMessage Reply(const std::string& node, int64 started, const std::string& signatureGlob = "") const;
    // The reply of a daemon that counts nothing.
    static BMessage OffReply(const std::string& node, int64 started);

private:
    friend class Shard;
    // Whether `key` is counted apart: true for the first kMaxStatsKeys keys.
    bool Admit(const StatsKey& key);

    mutable std::mutex fMutex; // for fKeys and fShards
    std::set<StatsKey> fKeys;
    std::vector<std::shared_ptr<Shard>> fShards;
};

class alignas(64) RelayStats::Shard {
public:
    struct Entry;

    explicit Shard(RelayStats& stats) : fStats(stats) {}

    // A request for `key` came, of `bytes`: its entry, which Finished takes. Never null.
    Entry* Started(const std::string& node, const std::string& signature, uint32 what, size_t bytes);
    // It was answered after `micros`, with `status` (B_OK: the server's answer, whose code
    // is `reply`, was passed on) and `bytes` went back.
    void Finished(Entry* entry, status_t status, uint32 reply, size_t bytes, uint64 micros);

private:
    friend class RelayStats;
    // Looked up without making a key: no allocation on the forwarding path.
    struct KeyView {
        std::string_view node;
        std::string_view signature;
        uint32 what;
    };
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(const KeyView& key) const;
        size_t operator()(const StatsKey& key) const { return (*this)(KeyView{key.node, key.signature, key.what}); }
    };
    struct KeyEqual {
        using is_transparent = void;
        static KeyView View(const StatsKey& key) { return {key.node, key.signature, key.what}; }
        static KeyView View(const KeyView& key) { return key; }
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const
        {
            KeyView x = View(a), y = View(b);
            return x.what == y.what && x.node == y.node && x.signature == y.signature;
        }
    };
    using Entries = std::unordered_map<StatsKey, std::unique_ptr<Entry>, KeyHash, KeyEqual>;

    Entry* Find(const KeyView& key);

    RelayStats& fStats;
    // The key met last and its entry: a loop mostly relays for the same few clients, and a
    // comparison is cheaper than a hash. Its own thread's alone.
    const StatsKey* fLastKey = nullptr;
    Entry* fLastEntry = nullptr;
    // Taken by its own thread to change fEntries or an entry's errors, and by readers; its
    // thread looks fEntries up without it, being the only one that changes it.
    mutable std::mutex fMutex;
    Entries fEntries;
    std::unique_ptr<Entry> fOverflow;
};

// One key's counts in one shard, as StatsCounts has them.
struct alignas(64) RelayStats::Shard::Entry {
    // Stored by the shard's thread only: a load and a store, no read-modify-write.
    static void Bump(std::atomic<uint64>& count, uint64 by, std::memory_order order = std::memory_order_relaxed)
    {
        count.store(count.load(std::memory_order_relaxed) + by, order);
    }
    void Add(uint64 micros);
    // A copy as the counts are now; the errors under the shard's lock.
    StatsCounts Read() const;

    std::atomic<uint64> requests{0};
    std::atomic<uint64> bytesIn{0};
    std::atomic<uint64> answers{0}; // stored last of an answer's counts, with release
    std::atomic<uint64> notUnderstood{0};
    std::atomic<uint64> bytesOut{0};
    std::atomic<uint64> sum{0};
    std::atomic<uint64> min{~uint64(0)};
    std::atomic<uint64> max{0};
    std::array<std::atomic<uint64>, LatencyHistogram::kBuckets> buckets{};
    std::vector<std::pair<status_t, uint64>> errors; // under the shard's lock
};

} // namespace kivel::relay

#endif
