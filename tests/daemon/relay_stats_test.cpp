// The relay's statistics: the histogram's buckets and quantiles, the counts of each key merged
// over the shards that counted them, and the cap on keys with its overflow row.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RelayProtocol.h"
#include "RelayStats.h"

namespace {

using namespace kivel::relay;
using Histogram = LatencyHistogram;

TEST(LatencyHistogram, BucketsCoverEveryTimeInOrderAndNarrowly)
{
    // Every time falls in the bucket whose bounds hold it, the buckets follow each other with
    // no gap, and none is wider than a sixteenth of its least time (past the exact ones).
    for (size_t bucket = 0; bucket + 1 < Histogram::kBuckets; ++bucket) {
        // The loop ends one bucket early because each pass also asks for the lower bound of the
        // next one; the last bucket, which takes every time past the top, is checked after the
        // loop.
        uint64 low = Histogram::LowerBound(bucket);
        uint64 high = Histogram::UpperBound(bucket);
        ASSERT_LT(low, high) << bucket;
        ASSERT_EQ(Histogram::LowerBound(bucket + 1), high) << bucket;
        // Only the first and last time of a bucket are tried, which is where an error of one in
        // the bounds or in BucketOf would show.
        ASSERT_EQ(Histogram::BucketOf(low), bucket) << low;
        ASSERT_EQ(Histogram::BucketOf(high - 1), bucket) << high - 1;
        // With sixteen steps the exact buckets end at 32; from there a bucket of 2 is allowed, as
        // 2 * 16 <= 32. The width is multiplied rather than the time divided, so no integer
        // rounding loosens the check.
        if (low >= 2 * Histogram::kSteps)
            ASSERT_LE((high - low) * Histogram::kSteps, low) << bucket;
        else
            ASSERT_EQ(high - low, 1u) << bucket;
    }
    // Past the top, all in the last bucket.
    EXPECT_EQ(Histogram::BucketOf(uint64(1) << Histogram::kTopBit), Histogram::kBuckets - 1);
    // The largest value there is: BucketOf has to stay at the last index for it too, not run past
    // the buckets.
    EXPECT_EQ(Histogram::BucketOf(~uint64(0)), Histogram::kBuckets - 1);
}

// The exact quantile of `times` as the histogram defines it: the value at rank ceil(q n).
uint64 ExactQuantile(std::vector<uint64> times, double q)
{
    // `times` is a copy, so sorting it leaves the caller's vector in the order it was added. It
    // must hold at least one time.
    std::sort(times.begin(), times.end());
    // Ranks count from 1. For the nine small times and q = 0.5, ceil(4.5) is 5, so the result is
    // times[4], which is 5. The lower limit of 1 keeps `rank - 1` from wrapping round for a q of
    // 0.
    size_t rank = std::max<size_t>(1, static_cast<size_t>(std::ceil(q * static_cast<double>(times.size()))));
    return times[rank - 1];
}

TEST(LatencyHistogram, QuantilesAreWithinAFewPerCent)
{
    struct Case {
        const char* name;
        std::vector<uint64> times;
    };
    // A fixed seed gives the same engine sequence on every run, so a failure can be repeated with
    // the same standard library.
    std::mt19937_64 random(21);
    // The engine is captured by reference: each call goes on where the last one stopped, so adding
    // or moving a drawn case changes the times of those after it.
    auto drawn = [&](auto distribution, size_t n) {
        std::vector<uint64> times;
        // Draws are cut to whole numbers. The floor of 0 matters for a distribution that can go
        // negative, since converting a negative double to an unsigned type is undefined.
        for (size_t i = 0; i < n; ++i)
            times.push_back(static_cast<uint64>(std::max(0.0, distribution(random))));
        return times;
    };
    std::vector<uint64> ramp;
    for (uint64 t = 1; t <= 100000; ++t)
        ramp.push_back(t);
    // The peaks are sized to catch a rank that is off by one: of 10000 times, q = 0.9 asks for
    // rank 9000, the last of the 40s, while rank 9001 is already 250000.
    std::vector<uint64> twoPeaks(9000, 40);
    twoPeaks.insert(twoPeaks.end(), 1000, 250000);
    const std::vector<Case> cases = {
        {"one time", {1234}},
        {"small exact times", {0, 1, 2, 3, 5, 8, 13, 21, 31}},
        {"a ramp", ramp},
        {"lognormal round trips", drawn(std::lognormal_distribution<double>(std::log(30.0), 0.6), 20000)},
        {"exponential with a long tail", drawn(std::exponential_distribution<double>(1.0 / 5000.0), 20000)},
        {"two peaks", twoPeaks},
        {"hours", {3600000000ull, 7200000000ull}},
        {"past the top bucket", {uint64(1) << 40}},
    };
    for (const Case& c : cases) {
        Histogram histogram;
        for (uint64 t : c.times)
            histogram.Add(t);
        // The count and both extremes must be exact, even where the times themselves are only
        // known to within a bucket.
        EXPECT_EQ(histogram.Count(), c.times.size()) << c.name;
        EXPECT_EQ(histogram.Max(), *std::max_element(c.times.begin(), c.times.end())) << c.name;
        EXPECT_EQ(histogram.Min(), *std::min_element(c.times.begin(), c.times.end())) << c.name;
        for (double q : {0.5, 0.9, 0.99, 1.0}) {
            // Both values become doubles before they are subtracted, as an unsigned difference
            // would wrap when the histogram reads low. For times under 32 the tolerance is below 1
            // (31 / 32 is 0.97), so there the whole numbers must be equal.
            double exact = static_cast<double>(ExactQuantile(c.times, q));
            double read = static_cast<double>(histogram.Quantile(q));
            // Half a bucket of 1/16: 1/32 of the time, and exact below 32 µs.
            EXPECT_LE(std::abs(read - exact), exact / 32.0) << c.name << " q=" << q << " exact " << exact;
        }
    }
    // An empty histogram has no rank to look up and answers 0.
    EXPECT_EQ(Histogram().Quantile(0.5), 0u);
}

TEST(LatencyHistogram, MergedIsAsIfAddedToOne)
{
    Histogram a, b, both;
    for (uint64 t : {5u, 70u, 900u, 12000u}) {
        a.Add(t);
        both.Add(t);
    }
    for (uint64 t : {3u, 65u, 1000000u}) {
        b.Add(t);
        both.Add(t);
    }
    // Both extremes of the result come from `b`: alone, `a` has 5 and 12000. A merge that only
    // added up the buckets would fail on the minimum and the maximum.
    a.Merge(b);
    EXPECT_EQ(a.Count(), both.Count());
    EXPECT_EQ(a.Sum(), both.Sum());
    EXPECT_EQ(a.Min(), 3u);
    EXPECT_EQ(a.Max(), 1000000u);
    for (size_t i = 0; i < Histogram::kBuckets; ++i)
        ASSERT_EQ(a.InBucket(i), both.InBucket(i)) << i;
}

TEST(RelayStats, ShardsAreMergedByKeyWithErrorsByStatus)
{
    RelayStats stats;
    auto one = stats.NewShard();
    auto two = stats.NewShard();
    // Started counts the request and its incoming bytes and returns the entry that Finished needs
    // to book the outcome, the outgoing bytes and the time. An entry goes back to the shard that
    // gave it.
    auto* a1 = one->Started("n", "application/x-a", 'PING', 100);
    one->Finished(a1, B_OK, 0, 40, 10);
    auto* a2 = two->Started("n", "application/x-a", 'PING', 60);
    two->Finished(a2, kNoServerStatus, 0, 30, 20);
    auto* a3 = two->Started("n", "application/x-a", 'PING', 60);
    two->Finished(a3, kNoServerStatus, 0, 30, 30);
    two->Started("n", "application/x-a", 'PING', 10); // still in flight
    auto* b = one->Started("m", "application/x-a", 'PING', 1); // another node: another key
    one->Finished(b, kBusyStatus, 0, 5, 1);

    std::vector<RelayStats::Row> rows = stats.Read();
    ASSERT_EQ(rows.size(), 2u);
    // "m" comes first although "n" was counted first: the rows are in key order, and the indices
    // used here depend on that.
    EXPECT_EQ(rows[0].key.node, "m");
    const StatsCounts& counts = rows[1].counts;
    EXPECT_EQ(rows[1].key.node, "n");
    // The four requests of "n" from both shards add up as 1 answer, 2 errors and 1 in flight.
    EXPECT_EQ(counts.requests, 4u);
    EXPECT_EQ(counts.answers, 1u);
    EXPECT_EQ(counts.Errors(), 2u);
    EXPECT_EQ(counts.InFlight(), 1u);
    // Incoming bytes count from the start, in flight or not: 100 + 60 + 60 + 10. Outgoing ones
    // count at the finish, errors included: 40 + 30 + 30.
    EXPECT_EQ(counts.bytesIn, 230u);
    EXPECT_EQ(counts.bytesOut, 100u);
    // One entry per status, not per failure: the two failures share a pair with the count 2, and
    // the busy error stays with node "m".
    ASSERT_EQ(counts.errors.size(), 1u);
    EXPECT_EQ(counts.errors[0], std::make_pair(kNoServerStatus, uint64(2)));
    // Errors are timed like answers; the request still in flight has no time yet.
    EXPECT_EQ(counts.latency.Count(), 3u);
    EXPECT_EQ(counts.latency.Max(), 30u);
}

TEST(RelayStats, KeysThatDifferInOnePartAreCountedApartWhateverTheirOrder)
{
    // Each request's key next to the one before it differs in one part only: the node, the
    // signature, the code, or a prefix of the other's text.
    const StatsKey keys[] = {
        {"n", "application/x-a", 'PING'}, {"m", "application/x-a", 'PING'},  {"m", "application/x-b", 'PING'},
        {"m", "application/x-b", 'PONG'}, {"m", "application/x-bb", 'PONG'}, {"mm", "application/x-bb", 'PONG'},
    };
    RelayStats stats;
    auto shard = stats.NewShard();
    // Keys return after others have come between them, so a shard must find its earlier entry
    // again: key 0 is sent first, third and twelfth and has to end as one row with 3 requests.
    const size_t order[] = {0, 1, 0, 2, 3, 2, 4, 5, 4, 3, 1, 0, 5};
    std::map<StatsKey, uint64> sent;
    for (size_t at = 0; at < std::size(order); ++at) {
        const StatsKey& key = keys[order[at]];
        shard->Finished(shard->Started(key.node, key.signature, key.what, at), B_OK, 0, 1, 1);
        ++sent[key];
    }
    std::vector<RelayStats::Row> rows = stats.Read();
    ASSERT_EQ(rows.size(), std::size(keys));
    for (const RelayStats::Row& row : rows) {
        SCOPED_TRACE(row.key.node + " " + row.key.signature + " " + std::to_string(row.key.what));
        // Looking up a key that was never sent yields 0 here, so a row with a garbled key fails as
        // well.
        EXPECT_EQ(row.counts.requests, sent[row.key]);
        EXPECT_EQ(row.counts.answers, sent[row.key]);
    }
}

// A reader copies a shard while its thread counts: never more finished than started, nothing
// counted twice or lost, and in the end exactly what was counted.
TEST(RelayStats, AReaderWhileAShardCountsSeesNoRequestFinishedBeforeItStarted)
{
    RelayStats stats;
    auto shard = stats.NewShard();
    constexpr uint64 kRequests = 200000;
    std::atomic<bool> done{false};
    std::thread counter([&] {
        for (uint64 i = 0; i < kRequests; ++i) {
            auto* entry = shard->Started("n", "application/x-a", 'PING', 3);
            shard->Finished(entry, i % 10 == 0 ? kBusyStatus : B_OK, 0, 2, i % 100);
        }
        done = true;
    });
    // One running value is enough because the shard counts a single key; with several rows it
    // would compare the counts of different keys.
    uint64 lastRequests = 0;
    for (bool last = false; !last;) {
        // The flag is read before the statistics, so the pass that finds it set still makes one
        // full read after the last request was counted.
        last = done.load();
        for (const RelayStats::Row& row : stats.Read()) {
            const StatsCounts& counts = row.counts;
            ASSERT_GE(counts.requests, counts.answers + counts.Errors());
            ASSERT_GE(counts.requests, lastRequests);
            lastRequests = counts.requests;
        }
    }
    counter.join();
    std::vector<RelayStats::Row> rows = stats.Read();
    ASSERT_EQ(rows.size(), 1u);
    const StatsCounts& counts = rows[0].counts;
    EXPECT_EQ(counts.requests, kRequests);
    // Every tenth request fails, which makes 20000 errors and 180000 answers of the 200000; the
    // times run from 0 to 99 over and over.
    EXPECT_EQ(counts.answers, kRequests - kRequests / 10);
    EXPECT_EQ(counts.Errors(), kRequests / 10);
    EXPECT_EQ(counts.bytesOut, 2 * kRequests);
    EXPECT_EQ(counts.latency.Count(), kRequests);
    EXPECT_EQ(counts.latency.Max(), 99u);
    EXPECT_EQ(counts.latency.Min(), 0u);
    EXPECT_EQ(counts.bytesIn, 3 * kRequests);
}

TEST(RelayStats, KeysPastTheCapShareTheOverflowRow)
{
    RelayStats stats;
    auto one = stats.NewShard();
    auto two = stats.NewShard();
    // The same key in two shards is one key.
    for (size_t i = 0; i < kMaxStatsKeys; ++i) {
        std::string signature = "application/x-" + std::to_string(i);
        one->Finished(one->Started("n", signature, 'PING', 1), B_OK, 0, 1, 1);
        two->Finished(two->Started("n", signature, 'PING', 1), B_OK, 0, 1, 1);
    }
    // Each shard holds all the keys, yet the cap is reached only once, and without an overflow row
    // as long as no key has been turned away.
    EXPECT_EQ(stats.Read().size(), kMaxStatsKeys);
    // Past the cap, from either shard, whatever the key.
    one->Finished(one->Started("n", "application/x-late", 'PING', 1), B_OK, 0, 1, 1);
    two->Finished(two->Started("n", "application/x-later", 'PONG', 1), kBusyStatus, 0, 1, 1);
    two->Finished(two->Started("n", "application/x-0", 'PING', 1), B_OK, 0, 1, 1); // known still
    std::vector<RelayStats::Row> rows = stats.Read();
    ASSERT_EQ(rows.size(), kMaxStatsKeys + 1);
    EXPECT_TRUE(rows.back().overflow);
    // The two late keys differ in signature, code and shard and still share this row, where the
    // answer and the error stay apart.
    EXPECT_EQ(rows.back().counts.requests, 2u);
    EXPECT_EQ(rows.back().counts.answers, 1u);
    EXPECT_EQ(rows.back().counts.Errors(), 1u);
    auto first = std::find_if(rows.begin(), rows.end(),
                              [](const auto& r) { return r.key.signature == "application/x-0"; });
    ASSERT_NE(first, rows.end());
    // One from each shard in the loop and one after the cap was reached: a known key keeps its own
    // row.
    EXPECT_EQ(first->counts.requests, 3u);
}

int64 Int64Of(const BMessage& message, const char* name)
{
    // The status of the find is not passed on. The values expected below are all above 0, so
    // neither this start value nor a zero can pass for one of them.
    int64 value = -1;
    message.FindInt64(name, &value);
    return value;
}

TEST(RelayStats, ReplyMatchesSignaturesAndTellsTheRow)
{
    RelayStats stats;
    auto shard = stats.NewShard();
    shard->Finished(shard->Started("n", "application/x-vnd.Echo", 'PING', 7), B_OK, 0, 9, 12);
    shard->Finished(shard->Started("n", "application/x-vnd.other", 'PING', 7), B_OK, 0, 9, 12);
    // The pattern has a small "e" and must still find "Echo", so letter case does not count, while
    // "other" is left out.
    BMessage reply = stats.Reply("n", 42, "application/x-vnd.e*");
    EXPECT_EQ(reply.what, kStatsReply);
    bool enabled = false;
    reply.FindBool(kStatsEnabledField, &enabled);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(Int64Of(reply, kStatsStartedField), 42);
    BMessage row;
    ASSERT_EQ(reply.FindMessage(kStatsRowField, 0, &row), B_OK);
    EXPECT_EQ(reply.FindMessage(kStatsRowField, 1, &row), B_BAD_INDEX);
    // Fetched again because `row` was also handed to the failing find above, and the checks below
    // need the first row's contents.
    reply.FindMessage(kStatsRowField, 0, &row);
    const char* signature = "";
    row.FindString(kStatsSignatureField, &signature);
    EXPECT_STREQ(signature, "application/x-vnd.Echo");
    int32 code = 0;
    row.FindInt32(kStatsCodeField, &code);
    EXPECT_EQ(code, static_cast<int32>('PING'));
    EXPECT_EQ(Int64Of(row, kStatsRequestsField), 1);
    EXPECT_EQ(Int64Of(row, kStatsBytesInField), 7);
    EXPECT_EQ(Int64Of(row, kStatsBytesOutField), 9);
    // A single time of 12 is every quantile at once, and is exact because buckets below 32 are one
    // wide; hence the one bucket, starting at 12, with a count of 1.
    EXPECT_EQ(Int64Of(row, kStatsP99Field), 12);
    EXPECT_EQ(Int64Of(row, kStatsBucketCountField), 1);
    EXPECT_EQ(Int64Of(row, kStatsBucketLowField), 12);
    // `enabled` is true from the reply before, so the check needs the off reply to turn it false.
    RelayStats::OffReply("n", 1).FindBool(kStatsEnabledField, &enabled);
    EXPECT_FALSE(enabled);
}

} // namespace
