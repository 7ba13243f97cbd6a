// The transport on its own, over socketpairs and a listener nobody serves: frames of any size
// and split, the budget that incomplete frames share, the clock of a peer stuck mid-frame,
// sends that wait for a peer that reads too slowly, the budget that all peers' queued output
// shares, and connects that a full backlog holds up.
#include <gtest/gtest.h>

#include <cstring>
#include <endian.h>
#include <functional>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ChildProcesses.h"
#include "Connection.h"
#include "FrameBudget.h"
#include "OutputBudget.h"
#include "TurnedAway.h"
#include "RuntimeDir.h"

namespace kivel::platform {
namespace {

struct Pair {
    sys::UniqueFd near;
    sys::UniqueFd far;
};

Pair SocketPair()
{
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    return {sys::UniqueFd(fds[0]), sys::UniqueFd(fds[1])};
}

// A frame whose message is `size` bytes, each telling its offset and the serial apart.
std::string MakeFrame(size_t size, uint64 serial)
{
    FrameHeader header;
    header.serial = serial;
    std::string frame;
    size_t start = BeginFrame(header, frame);
    frame.resize(frame.size() + size);
    char* message = frame.data() + start + kFrameLengthSize + kFrameHeaderSize;
    for (size_t i = 0; i < size; ++i)
        message[i] = static_cast<char>((i * 7 + serial) & 0xff);
    EndFrame(start, frame);
    return frame;
}

bool HoldsFrame(const char* message, size_t size, size_t expectedSize, uint64 serial)
{
    return size == expectedSize && std::memcmp(message, MakeFrame(size, serial).data() + kFrameLengthSize + kFrameHeaderSize, size) == 0;
}

// Stands for a looper's loop: remembers what the connection asked it to watch.
class FakeLoop : public ConnectionReader {
public:
    void WantWritable(Connection*, bool writable) override { wantsWrite = writable; }
    void WantReadable(Connection*, bool readable) override
    {
        std::lock_guard lock(mutex);
        readableCalls.push_back(readable);
    }
    bool IsLoopThread() const override { return std::this_thread::get_id() == loopThread; }

    std::vector<bool> ReadableCalls()
    {
        std::lock_guard lock(mutex);
        return readableCalls;
    }

    std::atomic<bool> wantsWrite{false};
    std::thread::id loopThread;
    std::mutex mutex;
    std::vector<bool> readableCalls;
};

bool SocketHasInput(int fd)
{
    pollfd item{fd, POLLIN, 0};
    return ::poll(&item, 1, 0) > 0;
}

// Reads what the socket has and takes every whole frame, until it has nothing more, or
// nothing more can be read (the connection waits for budget). Appends the frames' serials
// and checks their contents.
void Drain(Connection& reader, std::vector<uint64>* serials, const std::vector<size_t>& sizes = {})
{
    for (;;) {
        ASSERT_EQ(reader.ReadAvailable(), B_OK);
        FrameHeader header;
        const char* message;
        size_t size;
        status_t error;
        while (reader.NextFrame(&header, &message, &size, &error)) {
            if (serials->size() < sizes.size()) {
                EXPECT_TRUE(HoldsFrame(message, size, sizes[serials->size()], header.serial))
                    << "frame " << serials->size();
            }
            serials->push_back(header.serial);
        }
        ASSERT_EQ(error, B_OK);
        if (reader.WaitingForBudget() || !SocketHasInput(reader.Fd()))
            return;
    }
}

// Writes `bytes` into `fd` `chunk` bytes at a time, draining `reader` whenever the socket is
// full or a chunk is in, so that the reader sees the stream split at those points.
void PushInChunks(int fd, const std::string& bytes, size_t chunk, Connection& reader,
                  std::vector<uint64>* serials, const std::vector<size_t>& sizes)
{
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + done, std::min(chunk, bytes.size() - done), MSG_NOSIGNAL);
        ASSERT_TRUE(n > 0 || errno == EAGAIN);
        if (n > 0)
            done += static_cast<size_t>(n);
        Drain(reader, serials, sizes);
    }
    Drain(reader, serials, sizes);
}

// --- Reading.

// A large frame is read into a buffer of its size once its length is known: neither the
// buffer's growth nor the bytes copied grow with the frame faster than the frame itself.
TEST(TransportTest, LargeFrameIsReadWithoutRecopyingWhatIsHeld)
{
    constexpr size_t kSize = 32u * 1024u * 1024u;
    Pair pair = SocketPair();
    Connection sender(std::move(pair.near), 0, Connection::Use::kPooled);
    Connection reader(std::move(pair.far), 0, Connection::Use::kPooled);
    std::string frame = MakeFrame(kSize, 9);
    std::thread writer([&] { EXPECT_EQ(sender.Send(frame, B_INFINITE_TIMEOUT), B_OK); });
    FrameHeader header;
    const char* message = nullptr;
    size_t size = 0;
    status_t error = B_OK;
    while (!reader.NextFrame(&header, &message, &size, &error)) {
        ASSERT_EQ(error, B_OK);
        ASSERT_EQ(reader.WaitReadable(B_INFINITE_TIMEOUT, 0), B_OK);
        ASSERT_EQ(reader.ReadAvailable(), B_OK);
    }
    writer.join();
    EXPECT_EQ(header.serial, 9u);
    EXPECT_TRUE(HoldsFrame(message, size, kSize, 9));
    Connection::InputCounters counters = reader.InputStatistics();
    EXPECT_LE(counters.allocations, 25u) << "about log2 of the frame's size at most";
    EXPECT_LE(counters.bytesCopied, 2 * frame.size());
}

// However the stream is cut, every frame comes out whole and in order, around and across the
// size where a frame stops fitting in one read chunk; and small frames cost no more copying
// than their own bytes.
TEST(TransportTest, FramesSurviveAnySplit)
{
    const std::vector<size_t> sizes = {0, 1, 100, 65536 - kFrameLengthSize - kFrameHeaderSize,
                                       65536 - kFrameHeaderSize, 70000, 5, 300000, 2};
    std::string stream;
    for (size_t i = 0; i < sizes.size(); ++i)
        stream += MakeFrame(sizes[i], i + 1);
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}, size_t{65536}, size_t{200000}}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        Pair pair = SocketPair();
        Connection reader(std::move(pair.far), 0, Connection::Use::kPooled);
        std::vector<uint64> serials;
        PushInChunks(pair.near.Get(), stream, chunk, reader, &serials, sizes);
        std::vector<uint64> expected;
        for (size_t i = 0; i < sizes.size(); ++i)
            expected.push_back(i + 1);
        EXPECT_EQ(serials, expected);
        EXPECT_EQ(reader.MidFrameSince(), 0);
        EXPECT_LE(reader.InputStatistics().bytesCopied, stream.size());
    }
}

// A length the transport would never send is refused as soon as it is read, before anything
// is claimed or allocated for it.
TEST(TransportTest, OutOfBoundsLengthIsRefusedAtOnce)
{
    for (uint32 length : {uint32{0xffffffff}, static_cast<uint32>(kMaxFrameSize + 1),
                          static_cast<uint32>(kFrameHeaderSize - 1)}) {
        SCOPED_TRACE("declared length " + std::to_string(length));
        FrameBudget budget(1u << 20);
        Pair pair = SocketPair();
        Connection reader(std::move(pair.far), 0, Connection::Use::kPooled, 0, budget);
        char prefix[kFrameLengthSize + 8] = {};
        uint32 little = htole32(length);
        std::memcpy(prefix, &little, sizeof little);
        ASSERT_EQ(::send(pair.near.Get(), prefix, sizeof prefix, 0), static_cast<ssize_t>(sizeof prefix));
        ASSERT_EQ(reader.ReadAvailable(), B_OK);
        ASSERT_EQ(reader.ReadAvailable(), B_OK);
        FrameHeader header;
        const char* message;
        size_t size;
        status_t error;
        EXPECT_FALSE(reader.NextFrame(&header, &message, &size, &error));
        EXPECT_EQ(error, B_BAD_DATA);
        EXPECT_EQ(budget.InUse(), 0u);
        EXPECT_FALSE(reader.WaitingForBudget());
        EXPECT_LE(reader.InputStatistics().allocations, 1u) << "the read chunk alone";
    }
}

// Two connections whose large frames the budget cannot hold at once: the second reads nothing
// past its first chunk, and tells its loop so, until the first frame is whole.
TEST(TransportTest, IncompleteFramesShareOneBudget)
{
    constexpr size_t kSize = 600 * 1024;
    FrameBudget budget(1u << 20);
    auto firstLoop = std::make_shared<FakeLoop>();
    auto secondLoop = std::make_shared<FakeLoop>();
    Pair firstPair = SocketPair();
    Pair secondPair = SocketPair();
    Connection first(std::move(firstPair.far), 0, Connection::Use::kLooper, 0, budget);
    Connection second(std::move(secondPair.far), 0, Connection::Use::kLooper, 0, budget);
    first.SetOwner(firstLoop);
    second.SetOwner(secondLoop);
    std::string firstFrame = MakeFrame(kSize, 1);
    std::string secondFrame = MakeFrame(kSize, 2);

    // The first connection gets its claim and reads part of its frame.
    std::vector<uint64> firstSerials;
    std::vector<uint64> secondSerials;
    ASSERT_EQ(::send(firstPair.near.Get(), firstFrame.data(), 100000, 0), 100000);
    Drain(first, &firstSerials);
    EXPECT_EQ(budget.InUse(), firstFrame.size());
    EXPECT_NE(first.MidFrameSince(), 0);

    // The second's whole frame is in its socket, but there is no budget for it.
    std::thread writer([&] {
        size_t done = 0;
        while (done < secondFrame.size()) {
            ssize_t n = ::send(secondPair.near.Get(), secondFrame.data() + done, secondFrame.size() - done, 0);
            if (n > 0)
                done += static_cast<size_t>(n);
            else if (errno != EAGAIN)
                return;
            pollfd item{secondPair.near.Get(), POLLOUT, 0};
            ::poll(&item, 1, 1000);
        }
    });
    while (!second.WaitingForBudget() && secondSerials.empty()) {
        ASSERT_EQ(second.WaitReadable(sys::DeadlineAfter(5000000), 0), B_OK);
        Drain(second, &secondSerials);
    }
    EXPECT_TRUE(secondSerials.empty());
    EXPECT_TRUE(second.WaitingForBudget());
    EXPECT_EQ(secondLoop->ReadableCalls(), std::vector<bool>{false});
    EXPECT_EQ(second.MidFrameSince(), 0) << "waiting for budget is not the peer's delay";
    EXPECT_EQ(second.InputStatistics().allocations, 1u) << "it holds its read chunk alone";
    EXPECT_EQ(second.WaitReadable(sys::DeadlineAfter(20000), 0), B_TIMED_OUT);
    EXPECT_EQ(budget.InUse(), firstFrame.size());

    // Once the first frame is whole, its budget goes to the second, which reads on.
    PushInChunks(firstPair.near.Get(), firstFrame.substr(100000), 65536, first, &firstSerials, {});
    EXPECT_EQ(firstSerials, std::vector<uint64>{1});
    EXPECT_EQ(secondLoop->ReadableCalls(), (std::vector<bool>{false, true}));
    EXPECT_FALSE(second.WaitingForBudget());
    EXPECT_NE(second.MidFrameSince(), 0);
    EXPECT_EQ(second.WaitReadable(sys::DeadlineAfter(5000000), 0), B_OK);
    while (secondSerials.empty()) {
        ASSERT_EQ(second.WaitReadable(sys::DeadlineAfter(5000000), 0), B_OK);
        Drain(second, &secondSerials, {kSize});
    }
    writer.join();
    EXPECT_EQ(secondSerials, std::vector<uint64>{2});
    EXPECT_EQ(budget.InUse(), 0u);
}

// Peers that stop reading: what is queued for all of them together stays within the process's
// budget, each send past it is refused and counted, a sender off the loop waits for the room
// another connection's loop makes, and the connections give their bytes back as they go.
TEST(TransportTest, OutputQueuedForPeersThatDoNotReadSharesOneBudget)
{
    constexpr size_t kLimit = 1u << 20;
    constexpr int kPeers = 4;
    FrameBudget frames(1u << 20);
    OutputBudget output(kLimit);
    auto loop = std::make_shared<FakeLoop>();
    loop->loopThread = std::this_thread::get_id();
    std::vector<Pair> pairs;
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < kPeers; ++i) {
        pairs.push_back(SocketPair());
        connections.push_back(std::make_unique<Connection>(std::move(pairs.back().far), 0, Connection::Use::kLooper,
                                                           0, frames, output));
        connections.back()->SetOwner(loop);
    }
    std::string frame = MakeFrame(100 * 1024, 1);
    ASSERT_GT(frame.size(), kUnclaimedOutput);

    uint64 refusedBefore = CountTurnedAway(TurnedAway::kUnreadOutput);
    int accepted = 0;
    for (auto& connection : connections) {
        status_t status;
        while ((status = connection->Send(frame, sys::DeadlineAfter(1000000))) == B_OK)
            ++accepted;
        EXPECT_EQ(status, B_WOULD_BLOCK) << "on the loop thread, a send past the budget fails at once";
        EXPECT_EQ(connection->Send(frame, sys::DeadlineAfter(1000000)), B_WOULD_BLOCK);
    }
    EXPECT_GT(accepted, static_cast<int>(kLimit / frame.size()));
    EXPECT_GT(output.InUse(), kLimit - frame.size());
    EXPECT_LE(output.Peak(), kLimit);
    EXPECT_EQ(CountTurnedAway(TurnedAway::kUnreadOutput) - refusedBefore, 2u * kPeers);

    // Off the loop, a sender waits; the room the first peer's loop makes once it reads is its.
    auto waiting = std::async(std::launch::async, [&] {
        return connections[kPeers - 1]->Send(frame, sys::DeadlineAfter(10000000));
    });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    std::string sink(1u << 16, '\0');
    for (bool drained = false; !drained;) {
        while (::recv(pairs[0].near.Get(), sink.data(), sink.size(), 0) > 0) {
        }
        ASSERT_EQ(connections[0]->FlushPending(&drained), B_OK);
    }
    EXPECT_EQ(waiting.get(), B_OK);
    EXPECT_LE(output.Peak(), kLimit);

    connections.clear();
    EXPECT_EQ(output.InUse(), 0u) << "every connection gives back what it still held";
}

// A large frame that will never be whole gives its budget back at once: when its peer hangs
// up, or when its reader drops the connection's input.
TEST(TransportTest, AFrameThatCannotBeFinishedGivesItsBudgetBack)
{
    for (bool hangUp : {true, false}) {
        SCOPED_TRACE(hangUp ? "the peer hangs up" : "the reader discards its input");
        FrameBudget budget(1u << 20);
        Pair pair = SocketPair();
        Connection reader(std::move(pair.far), 0, Connection::Use::kPooled, 0, budget);
        std::string frame = MakeFrame(600 * 1024, 4);
        ASSERT_EQ(::send(pair.near.Get(), frame.data(), 100000, 0), 100000);
        std::vector<uint64> serials;
        Drain(reader, &serials);
        ASSERT_EQ(budget.InUse(), frame.size());
        if (hangUp) {
            pair.near.Reset();
            EXPECT_EQ(reader.ReadAvailable(), B_BAD_PORT_ID);
            EXPECT_TRUE(reader.Broken());
        } else {
            reader.DiscardInput();
        }
        EXPECT_EQ(budget.InUse(), 0u);
        EXPECT_EQ(reader.MidFrameSince(), 0);
        EXPECT_TRUE(serials.empty());
    }
}

// A peer that stops in the middle of a frame is seen to, from the moment it began it; one that
// finishes is not mid-frame any more.
// Whoever takes a large frame may keep its buffer as it is: the message bytes are not copied
// again, and stay whole while the connection reads on. A small frame, read into the chunk that
// the next read reuses, is kept as a copy.
TEST(TransportTest, ATakenFrameIsKeptWithoutCopyingALargeOne)
{
    struct Case {
        size_t size;
        bool inPlace;
    };
    for (const Case& c : {Case{1024 * 1024, true}, Case{200, false}}) {
        Pair pair = SocketPair();
        Connection sender(std::move(pair.near), 0, Connection::Use::kPooled);
        Connection reader(std::move(pair.far), 0, Connection::Use::kPooled);
        std::thread writer([&] {
            EXPECT_EQ(sender.Send(MakeFrame(c.size, 1), B_INFINITE_TIMEOUT), B_OK);
            EXPECT_EQ(sender.Send(MakeFrame(c.size, 2), B_INFINITE_TIMEOUT), B_OK);
        });
        std::vector<SharedBytes> kept;
        std::vector<uint64> serials;
        while (kept.size() < 2) {
            FrameHeader header;
            const char* message;
            size_t size;
            status_t error;
            while (reader.NextFrame(&header, &message, &size, &error)) {
                uint64 copiedBefore = reader.InputStatistics().bytesCopied;
                kept.push_back(reader.KeepTakenMessage(message, size));
                EXPECT_EQ(kept.back().get() == message, c.inPlace) << c.size;
                EXPECT_EQ(reader.InputStatistics().bytesCopied, copiedBefore);
                serials.push_back(header.serial);
            }
            ASSERT_EQ(error, B_OK);
            if (kept.size() < 2) {
                ASSERT_EQ(reader.WaitReadable(sys::DeadlineAfter(20000000), 0), B_OK);
                ASSERT_EQ(reader.ReadAvailable(), B_OK);
            }
        }
        writer.join();
        reader.ReleaseTakenFrame();
        for (size_t i = 0; i < kept.size(); ++i)
            EXPECT_TRUE(HoldsFrame(kept[i].get(), c.size, c.size, serials[i])) << c.size << " frame " << i;
    }
}

// A frame in pieces goes out whole, its shared runs from where they lie: what the socket does not
// take at once is queued with those runs by reference, which keeps them alive for the loop
// that writes them later, several frames at once.
TEST(TransportTest, QueuedFramesKeepTheirSharedRunsAlive)
{
    Pair pair = SocketPair();
    auto loop = std::make_shared<FakeLoop>();
    auto connection = std::make_shared<Connection>(std::move(pair.near), 0, Connection::Use::kLooper);
    connection->SetOwner(loop);
    Connection peer(std::move(pair.far), 0, Connection::Use::kPooled);
    constexpr size_t kRun = 2 * 1024 * 1024; // far more than the socket takes at once
    constexpr int kFrames = 3;
    std::vector<std::weak_ptr<const char[]>> runs;
    for (int i = 0; i < kFrames; ++i) {
        std::string model = MakeFrame(kRun, uint64(i + 1));
        std::shared_ptr<char[]> run = NewBytes(kRun);
        std::memcpy(run.get(), model.data() + kFrameLengthSize + kFrameHeaderSize, kRun);
        FrameParts parts;
        parts.AppendCopy(model.data(), kFrameLengthSize + kFrameHeaderSize);
        parts.AppendShared(run, run.get(), kRun);
        ASSERT_EQ(connection->Send(parts, B_INFINITE_TIMEOUT), B_OK);
        runs.push_back(run);
    }
    EXPECT_TRUE(loop->wantsWrite);
    EXPECT_FALSE(runs.back().expired()) << "the queue holds the run it has not written";

    std::vector<uint64> serials;
    while (serials.size() < size_t(kFrames)) {
        bool drained = false;
        ASSERT_EQ(connection->FlushPending(&drained), B_OK);
        if (peer.WaitReadable(sys::DeadlineAfter(20000000), 0) != B_OK)
            break;
        Drain(peer, &serials, std::vector<size_t>(kFrames, kRun));
    }
    EXPECT_EQ(serials, (std::vector<uint64>{1, 2, 3}));
    bool drained = false;
    ASSERT_EQ(connection->FlushPending(&drained), B_OK);
    EXPECT_TRUE(drained);
    EXPECT_FALSE(loop->wantsWrite);
    for (const auto& run : runs)
        EXPECT_TRUE(run.expired()) << "written, and let go";
}

TEST(TransportTest, MidFrameClockRunsUntilTheFrameIsWhole)
{
    Pair pair = SocketPair();
    Connection reader(std::move(pair.far), 0, Connection::Use::kPooled);
    std::string frame = MakeFrame(1000, 3);
    std::vector<uint64> serials;
    EXPECT_EQ(reader.MidFrameSince(), 0);
    bigtime_t before = system_time();
    ASSERT_EQ(::send(pair.near.Get(), frame.data(), 10, 0), 10);
    Drain(reader, &serials);
    bigtime_t since = reader.MidFrameSince();
    EXPECT_GE(since, before);
    EXPECT_FALSE(reader.StalledMidFrame(since + kMaxMidFrameTime));
    EXPECT_TRUE(reader.StalledMidFrame(since + kMaxMidFrameTime + 1));

    ASSERT_EQ(::send(pair.near.Get(), frame.data() + 10, 500, 0), 500);
    Drain(reader, &serials);
    EXPECT_EQ(reader.MidFrameSince(), since) << "progress within the frame does not restart it";

    ASSERT_EQ(::send(pair.near.Get(), frame.data() + 510, frame.size() - 510, 0),
              static_cast<ssize_t>(frame.size() - 510));
    Drain(reader, &serials, {1000});
    EXPECT_EQ(serials, std::vector<uint64>{3});
    EXPECT_EQ(reader.MidFrameSince(), 0);
    EXPECT_FALSE(reader.StalledMidFrame(since + 10 * kMaxMidFrameTime));
}

// --- Sending on a looper's connection to a peer that does not read.

class SlowPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Pair pair = SocketPair();
        fPeer = std::make_unique<Connection>(std::move(pair.far), 0, Connection::Use::kPooled);
        fConnection = std::make_shared<Connection>(std::move(pair.near), 0, Connection::Use::kLooper);
        fConnection->SetOwner(fLoop);
        // The socket takes part of this; the rest fills the queue up to its cap.
        ASSERT_EQ(fConnection->Send(MakeFrame(kFirstSize, 1), B_INFINITE_TIMEOUT), B_OK);
        ASSERT_TRUE(fLoop->wantsWrite);
    }

    // The loop's part: writes what waits whenever the socket takes more, until `done` says
    // so or all is out.
    status_t Flush(const std::function<bool()>& done)
    {
        while (!done() && fLoop->wantsWrite) {
            pollfd item{fConnection->Fd(), POLLOUT, 0};
            ::poll(&item, 1, 10);
            bool drained;
            if (status_t status = fConnection->FlushPending(&drained); status != B_OK || drained)
                return status;
        }
        return B_OK;
    }

    // The peer's part: reads frames until it has `count`.
    void ReadFrames(size_t count, std::vector<uint64>* serials, const std::vector<size_t>& sizes)
    {
        while (serials->size() < count && fPeer->WaitReadable(sys::DeadlineAfter(20000000), 0) == B_OK)
            Drain(*fPeer, serials, sizes);
    }

    static constexpr size_t kFirstSize = kMaxPendingOutput - 4096;
    static constexpr size_t kNextSize = 1024 * 1024;
    std::shared_ptr<FakeLoop> fLoop = std::make_shared<FakeLoop>();
    std::shared_ptr<Connection> fConnection;
    std::unique_ptr<Connection> fPeer;
    const std::string fNext = MakeFrame(kNextSize, 2);
};

// With no time limit, a send waits until the peer has read enough, then goes out whole.
TEST_F(SlowPeerTest, SendWithoutTimeLimitWaitsForRoom)
{
    std::future<status_t> sent = std::async(std::launch::async, [&] {
        return fConnection->Send(fNext, B_INFINITE_TIMEOUT);
    });
    EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "it returned while the queue was full";

    std::vector<uint64> serials;
    std::thread peer([&] { ReadFrames(2, &serials, {kFirstSize, kNextSize}); });
    auto sendReturned = [&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    EXPECT_EQ(Flush(sendReturned), B_OK);
    ASSERT_TRUE(sendReturned()) << "all went out, yet the send still waits";
    EXPECT_EQ(sent.get(), B_OK);
    EXPECT_EQ(Flush([] { return false; }), B_OK);
    peer.join();
    EXPECT_EQ(serials, (std::vector<uint64>{1, 2}));
}

// A send whose time is up fails without queueing anything; on the loop thread that empties
// the queue, it never waits (it would wait for itself).
TEST_F(SlowPeerTest, SendPastTheCapFailsOnlyWhenItCannotWait)
{
    struct Case {
        const char* name;
        bigtime_t timeout;
        bool onLoopThread;
        status_t expected;
    };
    const Case cases[] = {
        {"time runs out", 100000, false, B_TIMED_OUT},
        {"no time to wait", 0, false, B_WOULD_BLOCK},
        {"the loop thread itself", B_INFINITE_TIMEOUT, true, B_WOULD_BLOCK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::future<status_t> sent = std::async(std::launch::async, [&] {
            if (c.onLoopThread)
                fLoop->loopThread = std::this_thread::get_id();
            return fConnection->Send(fNext, sys::DeadlineAfter(c.timeout));
        });
        ASSERT_EQ(sent.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(sent.get(), c.expected);
        fLoop->loopThread = {};
    }
    // Nothing of the failed sends went out: the peer reads the first frame and then nothing.
    std::vector<uint64> serials;
    std::thread peer([&] { ReadFrames(1, &serials, {kFirstSize}); });
    EXPECT_EQ(Flush([] { return false; }), B_OK);
    peer.join();
    Drain(*fPeer, &serials);
    EXPECT_EQ(serials, std::vector<uint64>{1});
}

// A broken connection fails a sender that waits for room at once.
TEST_F(SlowPeerTest, BreakingTheConnectionEndsTheWait)
{
    std::future<status_t> sent = std::async(std::launch::async, [&] {
        return fConnection->Send(fNext, B_INFINITE_TIMEOUT);
    });
    EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    fConnection->MarkBroken();
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(sent.get(), B_BAD_PORT_ID);
}

// --- Connecting to a team whose listener does not accept.

class StalledListenerTest : public ::testing::Test {
protected:
    // The process instance the listener poses as: any will do, the socket is named after it.
    static constexpr uint64 kInstance = 0x5157a11ed;

    void SetUp() override
    {
        std::string dir;
        ASSERT_EQ(RuntimeDirectory(&dir), B_OK);
        fTeam = ::getpid();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = SocketPath(dir, fTeam, kInstance);
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        fListener.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::bind(fListener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(fListener.Get(), 0), 0);
        fAddress = address;
    }

    // Connects until the backlog takes no more; nobody ever accepts them.
    void FillBacklog()
    {
        for (int i = 0; i < 64; ++i) {
            sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&fAddress), sizeof fAddress) != 0) {
                ASSERT_EQ(errno, EAGAIN);
                return;
            }
            fQueued.push_back(std::move(fd));
        }
        FAIL() << "the backlog never filled";
    }

    // ConnectToTeam in a thread, bounded so that a hang fails the test instead of stopping it:
    // closing the listener ends any connect still waiting.
    status_t Connect(std::function<status_t(std::shared_ptr<Connection>*)> connect)
    {
        std::future<status_t> done = std::async(std::launch::async, [&] { return connect(&fOut); });
        if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the connect was still waiting after 5 s";
            fListener.Reset();
        }
        return done.get();
    }

    test::IsolatedSystem fSystem;
    team_id fTeam = -1;
    sys::UniqueFd fListener;
    sockaddr_un fAddress{};
    std::vector<sys::UniqueFd> fQueued;
    std::shared_ptr<Connection> fOut;
};

TEST_F(StalledListenerTest, ConnectWaitsNoLongerThanItsDeadline)
{
    FillBacklog();
    struct Case {
        const char* name;
        bigtime_t timeout; // -1: the connect names no deadline
        status_t expected;
    };
    const Case cases[] = {
        {"200 ms", 200000, B_TIMED_OUT},
        {"no time at all", 0, B_WOULD_BLOCK},
        {"no deadline named", -1, B_TIMED_OUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        status_t status = Connect([&](std::shared_ptr<Connection>* out) {
            if (c.timeout < 0)
                return ConnectToTeam(fTeam, kInstance, Connection::Use::kPooled, out);
            return ConnectToTeam(fTeam, kInstance, Connection::Use::kPooled, out, sys::DeadlineAfter(c.timeout));
        });
        EXPECT_EQ(status, c.expected);
        EXPECT_EQ(fOut, nullptr);
    }
}

TEST_F(StalledListenerTest, ConnectSucceedsWhileTheBacklogHasRoom)
{
    status_t status = Connect([&](std::shared_ptr<Connection>* out) {
        return ConnectToTeam(fTeam, kInstance, Connection::Use::kPooled, out, sys::DeadlineAfter(200000));
    });
    ASSERT_EQ(status, B_OK);
    ASSERT_NE(fOut, nullptr);
    EXPECT_EQ(fOut->PeerTeam(), fTeam);
    fListener.Reset();
    status = Connect([&](std::shared_ptr<Connection>* out) {
        return ConnectToTeam(fTeam, kInstance, Connection::Use::kPooled, out, sys::DeadlineAfter(200000));
    });
    EXPECT_EQ(status, B_BAD_PORT_ID) << "nobody listens any more";
}

TEST(TransportTest, ConnectDeadlineIsCappedOnlyOnALoopThread)
{
    bigtime_t later = sys::DeadlineAfter(60000000);
    EXPECT_EQ(ConnectDeadline(later, false), later);
    EXPECT_EQ(ConnectDeadline(B_INFINITE_TIMEOUT, false), B_INFINITE_TIMEOUT);
    bigtime_t capped = ConnectDeadline(B_INFINITE_TIMEOUT, true);
    EXPECT_LE(capped, sys::DeadlineAfter(kLoopConnectWait));
    EXPECT_GT(capped, system_time());
    bigtime_t soon = sys::DeadlineAfter(1000);
    EXPECT_EQ(ConnectDeadline(soon, true), soon);
}

} // namespace
} // namespace kivel::platform
