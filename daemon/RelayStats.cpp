/*
 * Counts relayed requests by node, signature and message code, with a histogram of how long they
 * took. Started finds or makes the entry for a key in a shard, and the caller hands that entry
 * back to Finished when the request ends. Shards keep their counts apart, so relaying seldom meets
 * a lock that another shard holds; Read merges them, and Reply turns the merged rows into a
 * message. A set of keys common to all shards caps the number of rows, the rest sharing one
 * overflow entry. Where both mutexes are held, the shard's is taken before that of RelayStats.
 */
#include "RelayStats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fnmatch.h>
#include <functional>

#include "RelayProtocol.h"

namespace kivel::relay {

// Small values get a bucket each; above them every power of two is split into kSteps equal
// buckets, so a bucket's width stays at most 1/kSteps of its lower bound. Were kStepBits 3 and
// kSteps 8, 100 would have top bit 6 and step (100 >> 3) & 7 = 4, which gives bucket 16 + 2 * 8 +
// 4 = 36.
size_t LatencyHistogram::BucketOf(uint64 micros)
{
    if (micros < 2 * kSteps)
        return static_cast<size_t>(micros);
    int top = std::bit_width(micros) - 1; // at least kStepBits + 1
    // Also keeps the index inside the array, however long a request took.
    if (top >= kTopBit)
        return kBuckets - 1;
    uint64 step = (micros >> (top - kStepBits)) & (kSteps - 1);
    return static_cast<size_t>(2 * kSteps + (top - kStepBits - 1) * kSteps + step);
}

// The inverse of BucketOf, and the two must change together. With kSteps 8, bucket 36 is 20 past
// the exact ones: top bit 20 / 8 + 4 = 6, step 4, so it starts at 64 + (4 << 3) = 96.
uint64 LatencyHistogram::LowerBound(size_t bucket)
{
    if (bucket < 2 * kSteps)
        return bucket;
    size_t past = bucket - 2 * kSteps;
    int top = static_cast<int>(past / kSteps) + kStepBits + 1;
    uint64 step = past % kSteps;
    return (uint64(1) << top) + (step << (top - kStepBits));
}

// Exclusive: the next bucket's start. For the last bucket it is only nominal, since BucketOf puts
// everything from 2^kTopBit up there too.
uint64 LatencyHistogram::UpperBound(size_t bucket)
{
    return bucket + 1 >= kBuckets ? uint64(1) << kTopBit : LowerBound(bucket + 1);
}

void LatencyHistogram::Add(uint64 micros)
{
    ++fBuckets[BucketOf(micros)];
    ++fCount;
    fSum += micros;
    fMin = std::min(fMin, micros);
    fMax = std::max(fMax, micros);
}

LatencyHistogram LatencyHistogram::Of(const std::array<uint64, kBuckets>& buckets, uint64 sum, uint64 min,
                                      uint64 max)
{
    LatencyHistogram histogram;
    histogram.fBuckets = buckets;
    // The count is summed from the buckets given, not passed in, so that the ranks Quantile
    // computes agree with the buckets it walks even if they were copied while requests were
    // finishing.
    for (uint64 count : buckets)
        histogram.fCount += count;
    histogram.fSum = sum;
    histogram.fMin = min;
    histogram.fMax = max;
    return histogram;
}

void LatencyHistogram::Merge(const LatencyHistogram& other)
{
    // An empty histogram has no smallest or largest value to contribute.
    if (other.fCount == 0)
        return;
    for (size_t i = 0; i < kBuckets; ++i)
        fBuckets[i] += other.fBuckets[i];
    fCount += other.fCount;
    fSum += other.fSum;
    fMin = std::min(fMin, other.fMin);
    fMax = std::max(fMax, other.fMax);
}

// An estimate: finds the bucket that holds the value of the wanted rank and answers with its
// middle. The error is thus bounded by the bucket's width.
uint64 LatencyHistogram::Quantile(double q) const
{
    if (fCount == 0)
        return 0;
    q = std::clamp(q, 0.0, 1.0);
    // Ranks start at 1: the median of 5 values is rank ceil(2.5) = 3, and a q of 0 means the first
    // value, not rank 0, which an empty leading bucket would satisfy.
    uint64 rank = std::max<uint64>(1, static_cast<uint64>(std::ceil(q * static_cast<double>(fCount))));
    uint64 seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
        seen += fBuckets[i];
        if (seen >= rank) {
            // The last bucket has no real upper end, so its middle would mean nothing.
            if (i == kBuckets - 1)
                return fMax;
            uint64 low = LowerBound(i);
            uint64 middle = low + (UpperBound(i) - 1 - low) / 2;
            // Keeps the estimate among the times seen: a lone 100 in a bucket from 96 to 104 has
            // middle 99, which is raised to 100.
            return std::clamp(middle, Min(), fMax);
        }
    }
    return fMax;
}

uint64 StatsCounts::Errors() const
{
    uint64 all = 0;
    for (const auto& [status, count] : errors)
        all += count;
    return all;
}

void StatsCounts::Merge(const StatsCounts& other)
{
    requests += other.requests;
    answers += other.answers;
    notUnderstood += other.notUnderstood;
    bytesIn += other.bytesIn;
    bytesOut += other.bytesOut;
    for (const auto& [status, count] : other.errors) {
        // A copy to capture: a structured binding cannot be captured by every compiler we build with.
        status_t wanted = status;
        // One pair per status: 3 of a status here and 2 there become a single pair with 5.
        auto found = std::find_if(errors.begin(), errors.end(), [&](const auto& e) { return e.first == wanted; });
        if (found == errors.end())
            errors.emplace_back(status, count);
        else
            found->second += count;
    }
    latency.Merge(other.latency);
}

// Works on views, so looking up a known key builds no strings. The shifts make the order of the
// two strings matter, so swapping node and signature normally gives another hash.
size_t RelayStats::Shard::KeyHash::operator()(const KeyView& key) const
{
    size_t hash = std::hash<std::string_view>()(key.signature);
    hash ^= std::hash<std::string_view>()(key.node) + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
    return hash ^ (key.what * 0x9e3779b97f4a7c15ull);
}

// The list shares ownership, so a shard's counts stay in the totals after its user lets go of it.
// The shard refers back to this object for Admit and must not be used after it is gone.
std::shared_ptr<RelayStats::Shard> RelayStats::NewShard()
{
    auto shard = std::make_shared<Shard>(*this);
    std::lock_guard lock(fMutex);
    fShards.push_back(shard);
    return shard;
}

// A key admitted for one shard is admitted for the others even when the set is full. Keys are not
// taken out here, so one refused stays refused and its requests do not end up split between a row
// of its own and the overflow.
bool RelayStats::Admit(const StatsKey& key)
{
    std::lock_guard lock(fMutex);
    if (fKeys.count(key) != 0)
        return true;
    if (fKeys.size() >= kMaxStatsKeys)
        return false;
    fKeys.insert(key);
    return true;
}

// Tries the last key used, then the map, and only then takes locks. The first two steps read
// without the mutex, so calls on one shard must not overlap; the mutex guards against Read, which
// walks the map from other threads.
RelayStats::Shard::Entry* RelayStats::Shard::Find(const KeyView& key)
{
    if (fLastKey != nullptr && KeyEqual()(*fLastKey, key))
        return fLastEntry;
    if (auto found = fEntries.find(key); found != fEntries.end()) {
        fLastKey = &found->first;
        fLastEntry = found->second.get();
        return fLastEntry;
    }
    StatsKey made{std::string(key.node), std::string(key.signature), key.what};
    // Held across the insertion and the making of the overflow entry, as Read looks at both.
    std::lock_guard lock(fMutex);
    if (fStats.Admit(made)) {
        auto added = fEntries.emplace(std::move(made), std::make_unique<Entry>()).first;
        fLastKey = &added->first;
        fLastEntry = added->second.get();
        return fLastEntry;
    }
    if (!fOverflow)
        fOverflow = std::make_unique<Entry>();
    // Not remembered as the last entry: that shortcut pairs an entry with a key of the map, which
    // this one lacks.
    return fOverflow.get();
}

RelayStats::Shard::Entry* RelayStats::Shard::Started(const std::string& node, const std::string& signature,
                                                     uint32 what, size_t bytes)
{
    Entry* entry = Find(KeyView{node, signature, what});
    Entry::Bump(entry->requests, 1);
    Entry::Bump(entry->bytesIn, bytes);
    return entry;
}

// The minimum and maximum are loaded, compared and stored in separate steps, so two threads adding
// to one entry at once could lose a value.
void RelayStats::Shard::Entry::Add(uint64 micros)
{
    Bump(buckets[LatencyHistogram::BucketOf(micros)], 1);
    Bump(sum, micros);
    if (micros < min.load(std::memory_order_relaxed))
        min.store(micros, std::memory_order_relaxed);
    if (micros > max.load(std::memory_order_relaxed))
        max.store(micros, std::memory_order_relaxed);
}

// Expects the entry that Started returned for this request, once per request. Time and reply size
// are counted for failures too, so the histogram covers answers and errors together.
void RelayStats::Shard::Finished(Entry* entry, status_t status, uint32 reply, size_t bytes, uint64 micros)
{
    entry->Add(micros);
    Entry::Bump(entry->bytesOut, bytes);
    if (status == B_OK) {
        if (reply == B_MESSAGE_NOT_UNDERSTOOD)
            Entry::Bump(entry->notUnderstood, 1);
        // Last and with release: a reader that sees this answer counted also sees the time and
        // bytes stored before it. A reply that was not understood still counts as an answer.
        Entry::Bump(entry->answers, 1, std::memory_order_release);
        return;
    }
    // The errors are a plain list, which Read copies under this same mutex.
    std::lock_guard lock(fMutex);
    auto found = std::find_if(entry->errors.begin(), entry->errors.end(),
                              [&](const auto& e) { return e.first == status; });
    if (found == entry->errors.end())
        entry->errors.emplace_back(status, 1);
    else
        ++found->second;
}

// Must be called with the shard's mutex held, for the list of errors.
StatsCounts RelayStats::Shard::Entry::Read() const
{
    // What finished first, then what started: each finished request is among those started.
    StatsCounts counts;
    counts.answers = answers.load(std::memory_order_acquire);
    counts.errors = errors;
    counts.notUnderstood = notUnderstood.load(std::memory_order_relaxed);
    counts.bytesOut = bytesOut.load(std::memory_order_relaxed);
    std::array<uint64, LatencyHistogram::kBuckets> copied;
    for (size_t i = 0; i < copied.size(); ++i)
        copied[i] = buckets[i].load(std::memory_order_relaxed);
    uint64 least = min.load(std::memory_order_relaxed);
    counts.latency = LatencyHistogram::Of(copied, sum.load(std::memory_order_relaxed), least,
                                          max.load(std::memory_order_relaxed));
    counts.requests = requests.load(std::memory_order_relaxed);
    counts.bytesIn = bytesIn.load(std::memory_order_relaxed);
    return counts;
}

std::vector<RelayStats::Row> RelayStats::Read() const
{
    std::vector<std::shared_ptr<Shard>> shards;
    {
        // Copies the list and lets go before locking a shard. Find locks the shard first and then
        // this mutex through Admit, so holding both here in the other order could deadlock.
        std::lock_guard lock(fMutex);
        shards = fShards;
    }
    std::map<StatsKey, StatsCounts> merged;
    StatsCounts overflow;
    bool overflowed = false;
    for (const std::shared_ptr<Shard>& shard : shards) {
        std::lock_guard lock(shard->fMutex);
        for (const auto& [key, entry] : shard->fEntries)
            merged[key].Merge(entry->Read());
        if (shard->fOverflow) {
            overflow.Merge(shard->fOverflow->Read());
            overflowed = true;
        }
    }
    std::vector<Row> rows;
    // One more for the overflow row, which comes last, after the rows in key order.
    rows.reserve(merged.size() + 1);
    for (auto& [key, counts] : merged)
        rows.push_back({key, false, std::move(counts)});
    if (overflowed)
        rows.push_back({{}, true, std::move(overflow)});
    return rows;
}

namespace {

void AddRow(BMessage* reply, const RelayStats::Row& row)
{
    const StatsCounts& counts = row.counts;
    BMessage out;
    out.AddString(kStatsNodeField, row.key.node.c_str());
    out.AddString(kStatsSignatureField, row.key.signature.c_str());
    out.AddInt32(kStatsCodeField, static_cast<int32>(row.key.what));
    if (row.overflow)
        out.AddBool(kStatsOverflowField, true);
    out.AddInt64(kStatsRequestsField, static_cast<int64>(counts.requests));
    out.AddInt64(kStatsAnswersField, static_cast<int64>(counts.answers));
    out.AddInt64(kStatsNotUnderstoodField, static_cast<int64>(counts.notUnderstood));
    out.AddInt64(kStatsInFlightField, static_cast<int64>(counts.InFlight()));
    out.AddInt64(kStatsBytesInField, static_cast<int64>(counts.bytesIn));
    out.AddInt64(kStatsBytesOutField, static_cast<int64>(counts.bytesOut));
    // Status and count are parallel fields: the n-th of one belongs to the n-th of the other.
    for (const auto& [status, count] : counts.errors) {
        out.AddInt32(kStatsErrorStatusField, status);
        out.AddInt64(kStatsErrorCountField, static_cast<int64>(count));
    }
    const LatencyHistogram& latency = counts.latency;
    out.AddInt64(kStatsFinishedField, static_cast<int64>(latency.Count()));
    out.AddInt64(kStatsMinField, static_cast<int64>(latency.Min()));
    out.AddInt64(kStatsP50Field, static_cast<int64>(latency.Quantile(0.5)));
    out.AddInt64(kStatsP90Field, static_cast<int64>(latency.Quantile(0.9)));
    out.AddInt64(kStatsP99Field, static_cast<int64>(latency.Quantile(0.99)));
    out.AddInt64(kStatsMaxField, static_cast<int64>(latency.Max()));
    out.AddInt64(kStatsSumField, static_cast<int64>(latency.Sum()));
    // Empty buckets are left out, so a bucket is known by the bounds sent with it, not by its
    // position.
    for (size_t i = 0; i < LatencyHistogram::kBuckets; ++i) {
        if (uint64 count = latency.InBucket(i); count != 0) {
            out.AddInt64(kStatsBucketLowField, static_cast<int64>(LatencyHistogram::LowerBound(i)));
            out.AddInt64(kStatsBucketHighField, static_cast<int64>(LatencyHistogram::UpperBound(i)));
            out.AddInt64(kStatsBucketCountField, static_cast<int64>(count));
        }
    }
    reply->AddMessage(kStatsRowField, &out);
}

BMessage Header(const std::string& node, int64 started, bool enabled)
{
    BMessage reply(kStatsReply);
    reply.AddString(kStatsDaemonField, node.c_str());
    reply.AddInt64(kStatsStartedField, started);
    reply.AddBool(kStatsEnabledField, enabled);
    return reply;
}

} // namespace

// An empty glob asks for all rows; any other, even "*", leaves out the overflow row.
BMessage RelayStats::Reply(const std::string& node, int64 started, const std::string& signatureGlob) const
{
    BMessage reply = Header(node, started, true);
    for (const Row& row : Read()) {
        // The overflow row has no signature to match: it shows only when all are asked for.
        if (!signatureGlob.empty()
            && (row.overflow || ::fnmatch(signatureGlob.c_str(), row.key.signature.c_str(), FNM_CASEFOLD) != 0))
            continue;
        AddRow(&reply, row);
    }
    return reply;
}

BMessage RelayStats::OffReply(const std::string& node, int64 started)
{
    return Header(node, started, false);
}

} // namespace kivel::relay
