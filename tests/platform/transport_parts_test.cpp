// The parts of a connection driven on their own, without a socket: the frame reader fed by
// reads cut exactly where the chunk, a length prefix or a header would be split, and the output
// queue written by a channel that takes a little at a time, up to its cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FrameBudget.h"
#include "FrameReader.h"
#include "OutputQueue.h"

namespace kivel::platform {
namespace {

std::string MakeFrame(size_t size, uint64 serial)
{
    FrameHeader header;
    header.serial = serial;
    std::string frame;
    size_t start = BeginFrame(header, frame);
    for (size_t i = 0; i < size; ++i)
        frame.push_back(static_cast<char>((i * 7 + serial) & 0xff));
    EndFrame(start, frame);
    return frame;
}

std::string MessageOf(size_t size, uint64 serial)
{
    return MakeFrame(size, serial).substr(kFrameLengthSize + kFrameHeaderSize);
}

// Bytes handed to the reader in reads of the sizes given (the last one repeated), then the end
// of the stream, or nothing more for ever.
class Source {
public:
    Source(std::string bytes, std::vector<size_t> reads, bool ends)
        : fBytes(std::move(bytes)), fReads(std::move(reads)), fEnds(ends)
    {
    }

    status_t operator()(char* into, size_t size, size_t* received)
    {
        *received = 0;
        if (fAt == fBytes.size())
            return fEnds ? B_BAD_PORT_ID : B_OK;
        size_t want = fReads[std::min(fTurn++, fReads.size() - 1)];
        *received = std::min({size, want, fBytes.size() - fAt});
        std::memcpy(into, fBytes.data() + fAt, *received);
        fAt += *received;
        return B_OK;
    }

private:
    std::string fBytes;
    std::vector<size_t> fReads;
    bool fEnds;
    size_t fAt = 0;
    size_t fTurn = 0;
};

constexpr size_t kChunk = FrameReader::kReadChunk;
constexpr size_t kOverhead = kFrameLengthSize + kFrameHeaderSize;

TEST(FrameReaderTest, FramesComeWholeHoweverTheReadsCutThem)
{
    struct Case {
        const char* name;
        std::vector<size_t> sizes; // of the frames' messages
        std::vector<size_t> reads;
        bool ends;
        size_t whole; // frames that come out
    };
    const std::vector<Case> cases = {
        {"a byte at a time", {0, 1, 300, 70000, 2}, {1}, false, 5},
        {"the chunk's end inside a length prefix", {kChunk - kOverhead - 2, 10, 5}, {kChunk}, false, 3},
        {"the chunk's end inside a header", {kChunk - kOverhead - 20, 10, 5}, {kChunk}, false, 3},
        {"a frame of exactly one chunk, then one a byte larger", {kChunk - kOverhead, kChunk - kOverhead + 1, 3},
         {7, kChunk}, false, 3},
        {"a large frame whose length comes in two reads", {300000, 4}, {2, 2, 100000}, false, 2},
        {"the end of the stream inside a large frame", {10, 300000}, {kChunk}, true, 1},
        {"the end of the stream after whole frames", {10, 20}, {1000}, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string stream;
        for (size_t i = 0; i < c.sizes.size(); ++i)
            stream += MakeFrame(c.sizes[i], i + 1);
        if (c.ends && c.whole < c.sizes.size())
            stream.resize(stream.size() - 1000); // cut short
        FrameBudget budget(kIncompleteFrameBudget);
        FrameReader reader(budget);
        Source source(stream, c.reads, c.ends);
        std::vector<uint64> serials;
        status_t status = B_OK;
        for (int turn = 0; turn < 1000000 && status == B_OK; ++turn) {
            bool got = false;
            status = reader.Fill(source, &got);
            FrameHeader header;
            const char* message;
            size_t size;
            status_t error;
            bool took = false;
            while (reader.NextFrame(&header, &message, &size, &error)) {
                took = true;
                ASSERT_LT(serials.size(), c.sizes.size());
                EXPECT_EQ(std::string(message, size), MessageOf(c.sizes[serials.size()], header.serial));
                serials.push_back(header.serial);
            }
            ASSERT_EQ(error, B_OK);
            if (!got && !took && status == B_OK)
                break; // nothing more comes
        }
        EXPECT_EQ(status, c.ends ? B_BAD_PORT_ID : B_OK);
        ASSERT_EQ(serials.size(), c.whole);
        for (size_t i = 0; i < serials.size(); ++i)
            EXPECT_EQ(serials[i], i + 1);
        EXPECT_EQ(reader.MidFrameSince(), 0) << "nothing held any more";
        EXPECT_EQ(budget.InUse(), 0u) << "every claim given back";
        EXPECT_LE(reader.Statistics().bytesCopied, stream.size());
    }
}

// Reads the queue as a channel would that takes `takes` bytes a time (the last repeated), and
// returns what went out.
std::string WriteOut(OutputQueue& queue, const std::vector<size_t>& takes, int capacity)
{
    std::string out;
    for (size_t turn = 0; !queue.Empty() && turn < 1000000; ++turn) {
        std::vector<iovec> vectors(static_cast<size_t>(capacity));
        size_t offered = 0;
        int count = queue.Vectors(vectors.data(), capacity, &offered);
        EXPECT_GT(count, 0);
        size_t take = std::min(offered, takes[std::min(turn, takes.size() - 1)]);
        size_t left = take;
        for (int i = 0; i < count && left > 0; ++i) {
            size_t n = std::min(left, vectors[i].iov_len);
            out.append(static_cast<const char*>(vectors[i].iov_base), n);
            left -= n;
        }
        size_t before = queue.Bytes();
        queue.Consume(take);
        EXPECT_EQ(queue.Bytes(), before - take);
    }
    EXPECT_EQ(queue.Bytes(), 0u);
    return out;
}

TEST(OutputQueueTest, PartialWritesGoOnWhereTheyStopped)
{
    // Small frames copied together, a shared run held by reference, a frame queued from the
    // middle of a piece (what a first write left).
    std::shared_ptr<char[]> run = NewBytes(3 * kSharedPieceMinimum);
    for (size_t i = 0; i < 3 * kSharedPieceMinimum; ++i)
        run[i] = static_cast<char>('a' + i % 26);
    FrameParts small, large, cut;
    small.AppendCopy("hello, ", 7);
    large.AppendCopy("head", 4);
    large.AppendShared(run, run.get(), 3 * kSharedPieceMinimum);
    large.AppendCopy("tail", 4);
    cut.AppendCopy("0123456789", 10);
    const std::string expected = std::string("hello, hello, head") + std::string(run.get(), 3 * kSharedPieceMinimum)
                                 + "tail" + "56789";

    struct Case {
        const char* name;
        std::vector<size_t> takes;
        int vectors;
    };
    const std::vector<Case> cases = {
        {"all at once", {1u << 20}, 64},
        {"a byte at a time", {1}, 64},
        {"ending at each run's end", {18, 3 * kSharedPieceMinimum, 9}, 64},
        {"ending a byte short of each run's end", {17, 3 * kSharedPieceMinimum, 8, 1}, 64},
        {"across runs, one vector a call", {5, 4095, 3}, 1},
        {"odd sizes, two vectors a call", {3, 1000, 17}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutputQueue queue;
        auto lock = queue.Lock();
        const long held = run.use_count(); // by us and the frame
        EXPECT_TRUE(queue.Append(small, 0)) << "the first to wait";
        EXPECT_FALSE(queue.Append(small, 0));
        EXPECT_FALSE(queue.Append(large, 0));
        EXPECT_FALSE(queue.Append(cut, 5));
        EXPECT_EQ(queue.Bytes(), expected.size());
        EXPECT_EQ(run.use_count(), held + 1) << "the shared run is held, not copied";
        EXPECT_EQ(WriteOut(queue, c.takes, c.vectors), expected);
        EXPECT_EQ(run.use_count(), held) << "written, and let go";
        EXPECT_TRUE(queue.Append(small, 0)) << "empty again: the next one is the first again";
    }
}

// An empty piece (FrameParts::Grow(0) makes one) queues no run: a run of no bytes left first in
// line would never be consumed, and the loop that writes until the queue is empty would spin.
TEST(OutputQueueTest, AnEmptyPieceQueuesNoRun)
{
    std::shared_ptr<char[]> run = NewBytes(kSharedPieceMinimum);
    std::fill_n(run.get(), kSharedPieceMinimum, 'v');
    const std::string longBytes(128 * 1024, 'b'); // longer than small runs are copied together into
    FrameParts emptyAfterShared, emptyFirst, emptyAfterLongCopy;
    emptyAfterShared.AppendCopy("head", 4);
    emptyAfterShared.AppendShared(run, run.get(), kSharedPieceMinimum);
    (void)emptyAfterShared.Grow(0);
    (void)emptyFirst.Grow(0);
    emptyFirst.AppendShared(run, run.get(), kSharedPieceMinimum);
    emptyAfterLongCopy.AppendBorrowed(longBytes.data(), longBytes.size()); // copied as it is queued
    (void)emptyAfterLongCopy.Grow(0);

    struct Case {
        const char* name;
        const FrameParts* frame;
        size_t bytes;
    };
    const std::vector<Case> cases = {
        {"behind a shared run of its frame", &emptyAfterShared, 4 + kSharedPieceMinimum},
        {"first in its frame", &emptyFirst, kSharedPieceMinimum},
        {"behind a long run copied from its frame", &emptyAfterLongCopy, longBytes.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutputBudget budget(1u << 20);
        OutputQueue queue(kMaxPendingOutput, budget);
        auto lock = queue.Lock();
        EXPECT_TRUE(queue.Append(*c.frame, 0));
        ASSERT_EQ(queue.Bytes(), c.bytes);
        // One write that takes all that is offered, as a socket with room does.
        iovec vectors[8];
        size_t offered = 0;
        (void)queue.Vectors(vectors, 8, &offered);
        EXPECT_EQ(offered, c.bytes);
        queue.Consume(offered);
        EXPECT_EQ(queue.Bytes(), 0u);
        EXPECT_TRUE(queue.Empty()) << "a run of no bytes was left behind";
        EXPECT_EQ(budget.InUse(), 0u);
    }
}

TEST(OutputQueueTest, TheCapCountsWhatIsUnwritten)
{
    OutputQueue queue(100);
    auto lock = queue.Lock();
    FrameParts sixty;
    sixty.AppendCopy(std::string(60, 'x').data(), 60);
    EXPECT_TRUE(queue.Admits(100));
    EXPECT_FALSE(queue.Admits(101));
    queue.Append(sixty, 0);
    EXPECT_TRUE(queue.Admits(40));
    EXPECT_FALSE(queue.Admits(41));
    queue.Consume(25); // a partial write makes room
    EXPECT_TRUE(queue.Admits(65));
    EXPECT_FALSE(queue.Admits(66));
    queue.Clear();
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.Bytes(), 0u);
    EXPECT_TRUE(queue.Admits(100));
}

} // namespace
} // namespace kivel::platform
