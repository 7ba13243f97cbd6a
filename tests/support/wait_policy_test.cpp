#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <unistd.h>
#include <vector>

#include "OS.h"
#include "WaitPolicy.h"

namespace kp = kivel::platform;

namespace {

constexpr bigtime_t kWindow = 50;
constexpr bigtime_t kQuick = 5;               // ends well within the window
// A long wait, which counts towards sleeping, whether it spun or slept.
constexpr bigtime_t kMissed = kp::AdaptiveSpin::kLongWaitWindows * kWindow + 1;
constexpr bigtime_t kJustPast = 2 * kWindow + 1; // ran out, by less than a long wait
constexpr bigtime_t kWokeSoon = 2 * kWindow;     // a sleep whose wake-up alone made it long
constexpr bigtime_t kLong = kMissed;             // a sleep that was long in itself

struct Step {
    bigtime_t waited; // how long the wait that Spin began took
    bigtime_t spin;   // what Spin gave it
};

std::vector<Step> Concat(std::initializer_list<std::vector<Step>> parts)
{
    std::vector<Step> steps;
    for (const std::vector<Step>& part : parts)
        steps.insert(steps.end(), part.begin(), part.end());
    return steps;
}

std::vector<Step> Repeat(const std::vector<Step>& part, int times)
{
    std::vector<Step> steps;
    for (int i = 0; i < times; ++i)
        steps.insert(steps.end(), part.begin(), part.end());
    return steps;
}

// A wait spins while nearly all recent waits ended within the window, and sleeps at once while
// kMissesToSleep of the last kHistory were long (past kLongWaitWindows windows), whether in a row or between quick ones (a loop
// at a trickle: a quick answer from its server, then a long wait for the next request). A
// sleeping wait counts as quick when only its wake-up made it long. With no window it never
// spins. No case runs asleep long enough for a try (kFirstProbeGap).
TEST(AdaptiveSpinTest, SpinsOnlyWhileNearlyAllRecentWaitsEndWithinTheWindow)
{
    static_assert(kp::AdaptiveSpin::kMissesToSleep == 3 && kp::AdaptiveSpin::kHistory == 8,
                  "the table is written for three misses of the last eight");
    static_assert(kp::AdaptiveSpin::kFirstProbeGap > 6, "no case reaches a try");
    const Step spunMiss{kMissed, kWindow};
    const Step spunHit{kQuick, kWindow};
    const std::vector<Step> toSleep(3, spunMiss);
    struct Case {
        const char* what;
        bigtime_t window;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"no window, no spin", 0, {{kQuick, 0}, {kQuick, 0}, {500, 0}}},
        {"quick answers keep it spinning", kWindow, {spunHit, {kWindow, kWindow}, spunHit, spunHit}},
        {"a miss now and then keeps it spinning", kWindow,
         Repeat({spunMiss, spunHit, spunHit, spunHit}, 4)},
        {"waits just past the window count for nothing: it keeps spinning", kWindow,
         Concat({Repeat({{kJustPast, kWindow}}, 10), {spunMiss, spunMiss, {kJustPast, kWindow}}})},
        {"misses in a row put it to sleep", kWindow, Concat({toSleep, {{kQuick, 0}}})},
        {"misses between quick waits put it to sleep", kWindow,
         Concat({{spunMiss, spunHit, spunMiss, spunHit, spunMiss}, {{kQuick, 0}, {kMissed * 100, 0}}})},
        {"the third miss of the last eight puts it to sleep", kWindow,
         Concat({{spunMiss}, std::vector<Step>(4, spunHit), {spunMiss, spunHit, spunMiss}, {{kQuick, 0}}})},
        {"a miss that left the last eight counts no more", kWindow,
         Concat({{spunMiss}, std::vector<Step>(7, spunHit), {spunMiss, spunHit, spunMiss, spunHit}})},
        {"asleep at a trickle, it stays asleep", kWindow,
         Concat({toSleep, Repeat({{kWokeSoon, 0}, {kMissed * 100, 0}}, 3)})},
        {"quick sleeping waits wake it once the misses are old", kWindow,
         Concat({toSleep, std::vector<Step>(6, {kWokeSoon, 0}), {spunHit}})},
        {"long sleeping waits keep it asleep", kWindow,
         Concat({toSleep, {{kLong, 0}}, std::vector<Step>(5, {kWokeSoon, 0}), {{kQuick, 0}}})},
    };
    for (const Case& c : cases) {
        kp::AdaptiveSpin spin(c.window);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(spin.Spin(), c.steps[i].spin) << c.what << ", wait " << i;
            spin.Ended(c.steps[i].waited);
        }
    }
}

// Asleep, it tries a spin now and then, less often while waits keep sleeping, never less often
// than its longest gap. A try that finds a quick answer is one quick wait: waits spin again,
// and tries come at their first gap once more, when enough of the last ones were quick.
TEST(AdaptiveSpinTest, TriesASpinNowAndThenWhileAsleep)
{
    constexpr bigtime_t kSlow = 10 * kWindow;
    kp::AdaptiveSpin spin(kWindow);
    for (uint32 i = 0; i < kp::AdaptiveSpin::kMissesToSleep; ++i) {
        spin.Spin();
        spin.Ended(kSlow);
    }
    ASSERT_FALSE(spin.Spinning());
    std::vector<uint32> gaps;
    uint32 since = 0;
    for (int wait = 0; wait < 4000; ++wait) {
        ++since;
        if (spin.Spin() > 0) {
            gaps.push_back(since);
            since = 0;
        }
        spin.Ended(kSlow);
    }
    ASSERT_GE(gaps.size(), 6u);
    EXPECT_EQ(gaps[0], kp::AdaptiveSpin::kFirstProbeGap);
    for (size_t i = 1; i < gaps.size(); ++i)
        EXPECT_EQ(gaps[i], std::min(gaps[i - 1] * 2, kp::AdaptiveSpin::kLongestProbeGap)) << "try " << i;
    EXPECT_EQ(gaps.back(), kp::AdaptiveSpin::kLongestProbeGap);

    while (spin.Spin() == 0)
        spin.Ended(kSlow);
    spin.Ended(kQuick); // the try found a quick answer
    EXPECT_FALSE(spin.Spinning()) << "one quick wait among eight slow ones";
    const uint32 quickToWake = kp::AdaptiveSpin::kHistory - kp::AdaptiveSpin::kMissesToSleep + 1;
    for (uint32 i = 1; i < quickToWake; ++i) {
        EXPECT_FALSE(spin.Spinning()) << i << " quick waits";
        spin.Spin();
        spin.Ended(kQuick);
    }
    EXPECT_TRUE(spin.Spinning());
    EXPECT_EQ(spin.Spin(), kWindow);
    spin.Ended(kQuick);

    // Asleep again: the first try comes at the first gap, not the longest.
    for (uint32 i = 0; i < kp::AdaptiveSpin::kMissesToSleep; ++i) {
        spin.Spin();
        spin.Ended(kSlow);
    }
    ASSERT_FALSE(spin.Spinning());
    uint32 untilTry = 1;
    while (spin.Spin() == 0) {
        spin.Ended(kSlow);
        ++untilTry;
    }
    EXPECT_EQ(untilTry, kp::AdaptiveSpin::kFirstProbeGap);
}

int gProbes = 0;
bool Spare()
{
    ++gProbes;
    return true;
}
bool NoneSpare()
{
    ++gProbes;
    return false;
}

// How long a loop polls in its gap and a sender for its answer, from how their recent waits
// went and whether the machine has a CPU to spare; the machine's load is not looked at by a
// sender that never polls.
TEST(WaitPolicyTest, PollsForAsLongAsTheWaitsAndTheMachineAllow)
{
    const bigtime_t busy = kp::WaitPolicy::BusyLoopPollWindow();
    ASSERT_GT(busy, 0);
    ASSERT_LT(busy, kWindow);
    struct Case {
        const char* what;
        bigtime_t window;
        uint32 misses; // spins that ran out, in a row, before the wait
        kp::WaitPolicy::CpuProbe spare;
        bigtime_t loopPoll;
        bigtime_t replyPoll;
        bool replyLooks; // the sender looks at the machine's load
    } cases[] = {
        {"quick waits, a CPU spare", kWindow, 0, Spare, kWindow, kWindow, true},
        {"quick waits, no CPU spare", kWindow, 0, NoneSpare, busy, 0, true},
        {"a window below the busy one, no CPU spare", busy / 2, 0, NoneSpare, busy / 2, 0, true},
        {"two misses, a CPU spare", kWindow, 2, Spare, kWindow, kWindow, true},
        {"three misses, a CPU spare", kWindow, 3, Spare, 0, 0, true},
        {"three misses, no CPU spare", kWindow, 3, NoneSpare, 0, 0, true},
        {"no window", 0, 0, Spare, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kp::AdaptiveSpin loop(c.window);
        kp::AdaptiveSpin answers(c.window);
        for (uint32 i = 0; i < c.misses; ++i) {
            loop.Spin();
            loop.Ended(kLong);
            answers.Spin();
            answers.Ended(kLong);
        }
        EXPECT_EQ(kp::WaitPolicy::LoopGapPoll(loop, c.spare), c.loopPoll);
        gProbes = 0;
        EXPECT_EQ(kp::WaitPolicy::ReplyPoll(answers, c.spare), c.replyPoll);
        EXPECT_EQ(gProbes > 0, c.replyLooks);
    }
}

// Where a thread sleeps, and who does work brought for a loop.
TEST(WaitPolicyTest, SleepsOnFutexesOnlyWhereEveryConnectionHasARing)
{
    struct Case {
        int rings;
        bool overSocket;
        int mostWatches;
        bool onFutexes;
    } cases[] = {
        {0, false, 7, false}, // nothing to sleep on but the sockets
        {1, false, 7, true},   {7, false, 7, true},
        {8, false, 7, false}, // more than one wait takes
        {3, true, 7, false},  // one connection is woken through epoll only
    };
    for (const Case& c : cases)
        EXPECT_EQ(kp::WaitPolicy::LoopSleepsOnFutexes(c.rings, c.overSocket, c.mostWatches), c.onFutexes)
            << c.rings << " rings, over a socket " << c.overSocket;
    EXPECT_TRUE(kp::WaitPolicy::PooledSleepsOnFutex(true));
    EXPECT_FALSE(kp::WaitPolicy::PooledSleepsOnFutex(false));
}

TEST(WaitPolicyTest, WorkForASleepingLoopIsDoneByWhoeverBringsIt)
{
    EXPECT_TRUE(kp::WaitPolicy::RunsWorkForLoop(true));
    EXPECT_FALSE(kp::WaitPolicy::RunsWorkForLoop(false));
    struct Case {
        bool loopPolls;
        kp::WaitPolicy::CpuProbe spare;
        bool wakes;
    } cases[] = {{true, Spare, true}, {true, NoneSpare, false}, {false, Spare, false}, {false, NoneSpare, false}};
    for (const Case& c : cases)
        EXPECT_EQ(kp::WaitPolicy::WakesToPollAfterWork(c.loopPolls, c.spare), c.wakes)
            << "polls " << c.loopPolls << ", spare " << (c.spare == Spare);
}

// With more threads ready to run than the machine has CPUs, a waiter is told that there is no
// CPU to spare for polling, within the few milliseconds the count is kept for.
TEST(WaitPolicyTest, NoCpuIsSpareWhileEveryOneHasWork)
{
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    ASSERT_GT(cpus, 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (long i = 0; i < cpus + 2; ++i)
        busy.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    bool spare = true;
    for (bigtime_t end = system_time() + 2000000; spare && system_time() < end; ::usleep(1000))
        spare = kp::CpuToSpare();
    stop = true;
    for (std::thread& thread : busy)
        thread.join();
    EXPECT_FALSE(spare);
}

} // namespace
