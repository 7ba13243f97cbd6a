// The stop event of the syscall layer: a thread asleep in epoll or poll beside descriptors that
// never wake it is woken by another thread's Stop and stops, and a stop that comes before the
// thread sleeps is not lost.
#include <atomic>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Sys.h"

namespace {

namespace sys = kivel::platform::sys;

constexpr uint64 kStopToken = 1;
constexpr uint64 kSocketToken = 2;
constexpr int kLongWaitMs = 60000; // far longer than a test runs: a stop that is lost fails it

// Whether the thread `tid` of this process sleeps in the kernel now.
bool Sleeping(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t end = line.rfind(')'); // the name may hold anything but ends there
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

TEST(StopEvent, WakesAThreadInEpollOrPollAndStaysReadable)
{
    struct Case {
        const char* name;
        bool epoll;
        bool stopFirst; // before the thread sleeps, or while it does
    };
    const Case cases[] = {
        {"epoll, stopped while it sleeps", true, false},
        {"epoll, stopped before it sleeps", true, true},
        {"poll, stopped while it sleeps", false, false},
        {"poll, stopped before it sleeps", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sys::StopEvent stop;
        ASSERT_EQ(stop.Init(), B_OK);
        ASSERT_TRUE(stop.Valid());
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        sys::UniqueFd quiet(pair[0]), other(pair[1]); // nothing is ever sent on it
        sys::UniqueFd set(::epoll_create1(EPOLL_CLOEXEC));
        ASSERT_TRUE(set.Valid());
        ASSERT_EQ(stop.WatchFrom(set.Get(), kStopToken), B_OK);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kSocketToken;
        ASSERT_EQ(::epoll_ctl(set.Get(), EPOLL_CTL_ADD, quiet.Get(), &event), 0);

        if (c.stopFirst)
            stop.Stop();
        std::atomic<pid_t> tid{0};
        std::atomic<int> turns{0};
        std::atomic<bool> sawStop{false};
        std::thread sleeper([&] {
            tid.store(::gettid());
            // Two turns: a stop that woke one wait must end the next one too.
            for (int turn = 0; turn < 2; ++turn) {
                bool stopped = false;
                if (c.epoll) {
                    epoll_event events[2];
                    int count = ::epoll_wait(set.Get(), events, 2, kLongWaitMs);
                    stopped = count == 1 && events[0].data.u64 == kStopToken;
                } else {
                    pollfd items[2] = {{quiet.Get(), POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
                    int count = ::poll(items, 2, kLongWaitMs);
                    stopped = count == 1 && (items[1].revents & POLLIN) != 0;
                }
                if (!stopped)
                    return;
                turns.fetch_add(1);
            }
            sawStop.store(true);
        });
        if (!c.stopFirst) {
            // Stopped once it is surely asleep, so that it is the stop that wakes it.
            while (tid.load() == 0 || !Sleeping(tid.load()))
                std::this_thread::yield();
            stop.Stop();
            stop.Stop(); // once more changes nothing
        }
        sleeper.join();
        EXPECT_TRUE(sawStop.load());
        EXPECT_EQ(turns.load(), 2);
    }
}

// Without Init there is nothing to stop, and Stop says nothing either.
TEST(StopEvent, StopBeforeInitIsHarmless)
{
    sys::StopEvent stop;
    EXPECT_FALSE(stop.Valid());
    EXPECT_EQ(stop.Fd(), -1);
    stop.Stop();
    sys::UniqueFd set(::epoll_create1(EPOLL_CLOEXEC));
    EXPECT_EQ(stop.WatchFrom(set.Get(), kStopToken), B_FILE_ERROR);
}

} // namespace
