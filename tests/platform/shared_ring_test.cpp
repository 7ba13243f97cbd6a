// Connections through a ring in shared memory, over socketpairs: frames of every size both
// ways with each side asleep in turn, the last frames before the end, and peers that pass
// something that is no ring or spoil the one they passed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "Connection.h"
#include "SharedRing.h"

namespace kivel::platform {
namespace {

struct RingPair {
    std::shared_ptr<Connection> connector; // made the ring, as ConnectToTeam does
    std::shared_ptr<Connection> acceptor;  // learns of it from its first read
    sys::UniqueFd file;                    // the ring's memory, for a test that spoils it
};

RingPair MakeRingPair(Connection::Use connectorUse = Connection::Use::kPooled)
{
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    RingPair pair;
    std::unique_ptr<SharedRing> ring;
    EXPECT_EQ(SharedRing::Create(&ring, &pair.file), B_OK);
    size_t sent = 0;
    EXPECT_EQ(sys::SendWithDescriptor(fds[0], kRingHello, pair.file.Get(), &sent), B_OK);
    pair.connector = std::make_shared<Connection>(sys::UniqueFd(fds[0]), std::move(ring), 1, connectorUse, 1);
    pair.acceptor = std::make_shared<Connection>(sys::UniqueFd(fds[1]), 2, Connection::Use::kPooled);
    return pair;
}

std::string Frame(size_t size, uint64 serial)
{
    FrameHeader header;
    header.serial = serial;
    std::string frame;
    size_t start = BeginFrame(header, frame);
    for (size_t i = 0; i < size; ++i)
        frame.push_back(static_cast<char>((i * 13 + serial) & 0xff));
    EndFrame(start, frame);
    return frame;
}

// Takes the next whole frame, sleeping on the connection between reads: its serial and size,
// or false at the end of the stream or on an error (in `error`).
bool NextWhole(Connection& reader, uint64* serial, std::string* message, status_t* error)
{
    for (;;) {
        FrameHeader header;
        const char* data;
        size_t size;
        if (reader.NextFrame(&header, &data, &size, error)) {
            *serial = header.serial;
            message->assign(data, size);
            return true;
        }
        if (*error != B_OK)
            return false;
        if (reader.WaitReadable(system_time() + 10000000, 0) != B_OK)
            return false;
        if (status_t status = reader.ReadAvailable(); status != B_OK) {
            // Whole frames that came before the end are still taken; a spoilt stream says why.
            if (reader.NextFrame(&header, &data, &size, error)) {
                *serial = header.serial;
                message->assign(data, size);
                return true;
            }
            if (*error == B_OK)
                *error = status;
            return false;
        }
    }
}

// Sizes around the ring's, so that frames wrap around its end, span it, and come many in one.
const std::vector<size_t> kSizes = {0, 1, 100, 4000, SharedRing::kRingBytes - 40, SharedRing::kRingBytes,
                                    SharedRing::kRingBytes + 1, 3 * SharedRing::kRingBytes + 7, 5, 64 * 1024};

TEST(SharedRingTest, FramesOfEverySizeGoBothWaysIntact)
{
    RingPair pair = MakeRingPair();
    // The acceptor echoes what it reads, on a thread of its own; both sides sleep while the
    // other works, so every doorbell has to come.
    std::thread echo([&] {
        uint64 serial;
        std::string message;
        status_t error = B_OK;
        while (NextWhole(*pair.acceptor, &serial, &message, &error)) {
            FrameHeader header;
            header.serial = serial;
            std::string back;
            size_t start = BeginFrame(header, back);
            back += message;
            EndFrame(start, back);
            if (pair.acceptor->Send(back, system_time() + 10000000) != B_OK)
                return;
        }
    });
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < kSizes.size(); ++i) {
            uint64 serial = round * 100 + i + 1;
            std::string sent = Frame(kSizes[i], serial);
            ASSERT_EQ(pair.connector->Send(sent, system_time() + 10000000), B_OK);
            uint64 got;
            std::string message;
            status_t error = B_OK;
            ASSERT_TRUE(NextWhole(*pair.connector, &got, &message, &error)) << "size " << kSizes[i];
            EXPECT_EQ(got, serial);
            EXPECT_EQ(message, sent.substr(kFrameLengthSize + kFrameHeaderSize)) << "size " << kSizes[i];
        }
    }
    EXPECT_TRUE(pair.connector->UsesRing());
    EXPECT_TRUE(pair.acceptor->UsesRing());
    pair.connector->MarkBroken();
    echo.join();
}

TEST(SharedRingTest, TheLastFramesBeforeTheEndAreRead)
{
    RingPair pair = MakeRingPair();
    for (uint64 serial = 1; serial <= 3; ++serial)
        ASSERT_EQ(pair.connector->Send(Frame(1000, serial), system_time() + 1000000), B_OK);
    pair.connector.reset(); // closes its socket and unmaps the ring: the acceptor's mapping stays
    for (uint64 serial = 1; serial <= 3; ++serial) {
        uint64 got;
        std::string message;
        status_t error = B_OK;
        ASSERT_TRUE(NextWhole(*pair.acceptor, &got, &message, &error));
        EXPECT_EQ(got, serial);
    }
    uint64 got;
    std::string message;
    status_t error = B_OK;
    EXPECT_FALSE(NextWhole(*pair.acceptor, &got, &message, &error));
    EXPECT_EQ(error, B_BAD_PORT_ID);
}

// A pooled connection's thread sleeps on the ring's futex, where the socket's end is not
// heard: it still learns soon that its peer is gone, not at its deadline.
TEST(SharedRingTest, ASleeperOnTheFutexLearnsOfThePeersEndSoon)
{
    RingPair pair = MakeRingPair();
    ASSERT_EQ(pair.connector->Send(Frame(10, 1), system_time() + 1000000), B_OK);
    uint64 got;
    std::string message;
    status_t error = B_OK;
    ASSERT_TRUE(NextWhole(*pair.acceptor, &got, &message, &error)); // the ring is adopted
    std::thread closer([&] {
        snooze(100000);
        pair.acceptor.reset();
    });
    bigtime_t start = system_time();
    EXPECT_EQ(pair.connector->WaitReadable(start + 20000000, 0), B_OK);
    EXPECT_LT(system_time() - start, 2000000);
    EXPECT_EQ(pair.connector->ReadAvailable(), B_BAD_PORT_ID);
    closer.join();
}

TEST(SharedRingTest, WhatIsNoRingIsRefused)
{
    struct Case {
        const char* what;
        std::function<sys::UniqueFd()> file;
    } cases[] = {
        {"a file that may still shrink",
         [] { return sys::UniqueFd(::memfd_create("x", MFD_CLOEXEC)); }},
        {"sealed memory of another size",
         [] {
             sys::UniqueFd fd;
             EXPECT_EQ(sys::CreateSealedMemory("x", 4096, &fd), B_OK);
             return fd;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        sys::UniqueFd near(fds[0]);
        sys::UniqueFd file = c.file();
        size_t sent;
        ASSERT_EQ(sys::SendWithDescriptor(near.Get(), kRingHello, file.Get(), &sent), B_OK);
        Connection acceptor(sys::UniqueFd(fds[1]), 2, Connection::Use::kPooled);
        EXPECT_EQ(acceptor.ReadAvailable(), B_OK);
        FrameHeader header;
        const char* data;
        size_t size;
        status_t error;
        EXPECT_FALSE(acceptor.NextFrame(&header, &data, &size, &error));
        EXPECT_EQ(error, B_BAD_DATA);
        EXPECT_FALSE(acceptor.UsesRing());
    }
}

TEST(SharedRingTest, APeerThatSpoilsTheRingIsDroppedNotFollowed)
{
    RingPair pair = MakeRingPair();
    ASSERT_EQ(pair.connector->Send(Frame(10, 1), system_time() + 1000000), B_OK);
    uint64 got;
    std::string message;
    status_t error = B_OK;
    ASSERT_TRUE(NextWhole(*pair.acceptor, &got, &message, &error));
    // The peer writes over every position: whatever they say now, nothing outside the ring is
    // read or written, and both sides see the connection as spoilt.
    void* control;
    ASSERT_EQ(sys::MapShared(pair.file.Get(), 4096, &control), B_OK);
    std::memset(control, 0xff, 4096);
    sys::Unmap(control, 4096);
    EXPECT_FALSE(NextWhole(*pair.acceptor, &got, &message, &error));
    EXPECT_EQ(error, B_BAD_DATA);
    EXPECT_EQ(pair.acceptor->Send(Frame(10, 2), system_time() + 1000000), B_BAD_PORT_ID);
}

} // namespace
} // namespace kivel::platform
