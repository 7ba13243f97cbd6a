// The parts a looper is made of, on their own: its queue's bounds and notices, the one waiter
// every synchronous wait uses, its lock, the table of answers its handlers wait for, and the
// reader of the tuning settings.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unordered_map>
#include <unistd.h>
#include <vector>

#include <Message.h>

#include "EnvSettings.h"
#include "loop/LooperLock.h"
#include "loop/LooperQueue.h"
#include "loop/PendingReplies.h"
#include "loop/Poller.h"
#include "loop/ReplyWaiter.h"
#include "Sys.h"

namespace kp = kivel::platform;

namespace {

// Gives each test a fresh queue with two message slots. A failed poller setup is a fatal assertion
// in SetUp, so the test body is then not run.
class QueueTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(fPoller.Init(), B_OK); }

    static std::unique_ptr<BMessage> Message(uint32 what) { return std::make_unique<BMessage>(what); }

    kp::Poller fPoller;
    // The queue is built with a reference to the poller, so it has to be declared after it:
    // members are constructed in declaration order and destroyed in reverse.
    kp::LooperQueue fQueue{2, fPoller};
};

// Counts its calls in a plain int, which is enough because the queue tests offer and take on a
// single thread.
struct Listener final : kp::RoomListener {
    void RoomAvailable() override { ++told; }
    int told = 0;
};

TEST_F(QueueTest, NoticesTakeOneSlotEachAndNoRoomFromMessages)
{
    ASSERT_EQ(fQueue.Post(Message('ONE_'), 1, B_INFINITE_TIMEOUT), B_OK);
    ASSERT_EQ(fQueue.Post(Message('TWO_'), 2, B_INFINITE_TIMEOUT), B_OK);
    // The last argument is an absolute time. One that has already come makes a post to the full
    // queue return at once, where B_INFINITE_TIMEOUT would wait for room.
    EXPECT_EQ(fQueue.Post(Message('FULL'), 3, system_time()), B_WOULD_BLOCK);
    // However many connections are lost, and signals come, the notices wait in one slot each.
    for (int32 lost = 0; lost < 50; ++lost)
        fQueue.PostLostReplies({{lost, B_BAD_PORT_ID}, {lost + 100, B_BAD_DATA}});
    fQueue.PostQuitSignal();
    fQueue.PostQuitSignal();
    // Two messages, one slot for all 50 lost-reply calls and one for both quit signals make 4,
    // twice the queue's message capacity.
    EXPECT_EQ(fQueue.Length(), 4u);

    kp::LooperQueue::Item item;
    ASSERT_TRUE(fQueue.Take(&item));
    EXPECT_EQ(item.message->what, static_cast<uint32>('ONE_'));
    ASSERT_TRUE(fQueue.Take(&item));
    EXPECT_EQ(item.token, 2);
    ASSERT_TRUE(fQueue.Take(&item));
    ASSERT_EQ(item.kind, kp::LooperQueue::Item::Kind::kLostReplies);
    // 50 calls with two entries each are merged into one item in posting order. Index 1 is
    // therefore the second entry of the first call: token 0 + 100, B_BAD_DATA.
    ASSERT_EQ(item.lost.size(), 100u);
    EXPECT_EQ(item.lost[1].token, 100);
    EXPECT_EQ(item.lost[1].why, B_BAD_DATA);
    ASSERT_TRUE(fQueue.Take(&item));
    EXPECT_EQ(item.kind, kp::LooperQueue::Item::Kind::kQuitSignal);
    // Take does not wait on an empty queue; it returns false.
    EXPECT_FALSE(fQueue.Take(&item));

    // Once taken, a new notice has a slot again.
    fQueue.PostLostReplies({{7, B_BAD_PORT_ID}});
    EXPECT_EQ(fQueue.Length(), 1u);
}

// Offer takes the message by reference to its owning pointer: success empties the pointer, refusal
// leaves it as it was, so the caller can offer the same message again later.
TEST_F(QueueTest, ALoopTurnedAwayKeepsItsMessageAndHearsOfRoomOnce)
{
    auto listener = std::make_shared<Listener>();
    for (uint32 i = 0; i < 2; ++i) {
        auto message = Message('FILL');
        ASSERT_EQ(fQueue.Offer(message, 1, listener), B_OK);
    }
    auto refused = Message('LATE');
    ASSERT_EQ(fQueue.Offer(refused, 1, listener), B_WOULD_BLOCK);
    ASSERT_EQ(fQueue.Offer(refused, 1, listener), B_WOULD_BLOCK);
    ASSERT_NE(refused, nullptr) << "a refused message stays with the loop that read it";
    EXPECT_EQ(listener->told, 0);

    kp::LooperQueue::Item item;
    ASSERT_TRUE(fQueue.Take(&item));
    // The notice arrives during the Take that frees a slot. Two refusals of the same listener
    // before it still add up to one call.
    EXPECT_EQ(listener->told, 1);
    ASSERT_TRUE(fQueue.Take(&item));
    EXPECT_EQ(listener->told, 1) << "told once for each time it was turned away";

    ASSERT_EQ(fQueue.Offer(refused, 1, listener), B_OK);
    EXPECT_EQ(refused, nullptr);
    // The queue holds one message of two here, so the refusals that follow come from closing and
    // not from lack of room. Even a post with an infinite timeout has to return.
    fQueue.Close();
    auto after = Message('GONE');
    EXPECT_EQ(fQueue.Offer(after, 1, listener), B_BAD_PORT_ID);
    EXPECT_EQ(fQueue.Post(Message('GONE'), 1, B_INFINITE_TIMEOUT), B_BAD_PORT_ID);
}

// Each case settles the waiter before Wait is called, so only "nothing" runs into the 1000
// microsecond deadline. The first outcome wins: an answer after a failure does not turn it into
// success.
TEST(ReplyWaiterTest, EveryWayAWaitEnds)
{
    struct Case {
        const char* what;
        void (*settle)(kp::ReplyWaiter&);
        status_t expected;
        // It depends on whether Answer was called before, not on how the wait ended: "failed, then
        // answered" gives B_DUPLICATE_REPLY, while a plain failure or a timeout gives B_OK.
        status_t lateAnswer; // what an answer after the wait is told
    } cases[] = {
        {"answered", [](kp::ReplyWaiter& w) { w.Answer(std::make_unique<BMessage>('ANSW')); }, B_OK,
         B_DUPLICATE_REPLY},
        {"failed", [](kp::ReplyWaiter& w) { w.Fail(B_BAD_DATA); }, B_BAD_DATA, B_OK},
        {"failed, then answered", [](kp::ReplyWaiter& w) {
             w.Fail(B_BAD_PORT_ID);
             w.Answer(std::make_unique<BMessage>('ANSW'));
         }, B_BAD_PORT_ID, B_DUPLICATE_REPLY},
        {"nothing", [](kp::ReplyWaiter&) {}, B_TIMED_OUT, B_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kp::ReplyWaiter waiter;
        c.settle(waiter);
        BMessage into('OLD_');
        EXPECT_EQ(waiter.Wait(system_time() + 1000, &into), c.expected);
        // Wait writes to the caller's message only on B_OK; otherwise the old content stays.
        EXPECT_EQ(into.what, static_cast<uint32>(c.expected == B_OK ? 'ANSW' : 'OLD_'));
        // The wait is over: a late answer is not taken (it is deleted, or a duplicate).
        EXPECT_EQ(waiter.Answer(std::make_unique<BMessage>('LATE')), c.lateAnswer);
        EXPECT_NE(into.what, static_cast<uint32>('LATE'));
    }
}

TEST(ReplyWaiterTest, APumpReadsForTheWaiterUntilItsAnswerCame)
{
    struct CountingPump final : kp::ReplyWaiter::Pump {
        explicit CountingPump(kp::ReplyWaiter& waiter) : waiter(waiter) {}
        status_t Turn(bigtime_t) override
        {
            // Answer is called from inside Wait here, so Wait must allow that while it runs a
            // turn. Turns one and two return B_OK without an answer, and Wait has to go on to the
            // next.
            if (++turns == 3)
                waiter.Answer(std::make_unique<BMessage>('ANSW'));
            return B_OK;
        }
        kp::ReplyWaiter& waiter;
        int turns = 0;
    };
    kp::ReplyWaiter waiter;
    CountingPump pump(waiter);
    BMessage into;
    // Without a deadline only the answer can end this wait. Exactly three turns show that Wait
    // checks for it after each one.
    EXPECT_EQ(waiter.Wait(B_INFINITE_TIMEOUT, &into, &pump), B_OK);
    EXPECT_EQ(pump.turns, 3);
    EXPECT_EQ(into.what, static_cast<uint32>('ANSW'));
}

TEST(SettingsTest, MicrosecondSettingsAreReadStrictly)
{
    // With default 50 and upper limit 10000, "20000" and a number too long for 64 bits are cut to
    // 10000. Empty text, a minus sign, a trailing unit or a leading space gives the default, while
    // "0" is a valid value.
    struct Case {
        const char* value; // null: unset
        bigtime_t expected;
    } cases[] = {
        {nullptr, 50}, {"", 50}, {"0", 0}, {"120", 120}, {"20000", 10000},
        {"99999999999999999999999", 10000}, {"-5", 50}, {"12us", 50}, {" 7", 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        if (c.value != nullptr)
            ::setenv("KIVEL_TEST_SETTING_US", c.value, 1);
        else
            ::unsetenv("KIVEL_TEST_SETTING_US");
        EXPECT_EQ(kp::SettingMicros("KIVEL_TEST_SETTING_US", 50, 10000), c.expected);
    }
    ::unsetenv("KIVEL_TEST_SETTING_US");
}

} // namespace

// A deadline centuries away, but not "never": the wait waits, as one without a deadline does,
// instead of failing at once or turning on the spot (the clock's arithmetic overflows that far).
TEST(FarDeadlineTest, AWaitWithADeadlineCenturiesAwayWaitsQuietlyUntilItEnds)
{
    const bigtime_t far = B_INFINITE_TIMEOUT / 2; // some 146,000 years
    kp::Poller poller;
    ASSERT_EQ(poller.Init(), B_OK);
    kp::LooperQueue queue{1, poller};
    kp::LooperLock lock;
    kp::ReplyWaiter waiter;
    kp::LooperQueue::Item taken;
    struct Case {
        const char* what;
        std::function<void()> hold;     // makes the wait wait, in this thread
        std::function<status_t()> wait; // in a thread of its own
        std::function<void()> release;  // ends it, in this thread
    } cases[] = {
        {"the looper's lock", [&] { lock.Lock(); },
         [&] {
             // This call takes a duration, while the waiter and the queue take a point in time,
             // hence DeadlineAfter in the other cases. The lock belongs to the thread that took
             // it, so it is given back in this thread.
             status_t status = lock.LockWithTimeout(far);
             if (status == B_OK)
                 lock.Unlock();
             return status;
         },
         [&] { lock.Unlock(); }},
        {"an answer", [] {},
         [&] {
             BMessage into;
             return waiter.Wait(kp::sys::DeadlineAfter(far), &into);
         },
         [&] { waiter.Answer(std::make_unique<BMessage>('ANSW')); }},
        {"room in a queue", [&] { ASSERT_EQ(queue.Post(std::make_unique<BMessage>('FILL'), 1, B_INFINITE_TIMEOUT), B_OK); },
         [&] { return queue.Post(std::make_unique<BMessage>('NEXT'), 1, kp::sys::DeadlineAfter(far)); },
         [&] { ASSERT_TRUE(queue.Take(&taken)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.hold();
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        status_t result = B_ERROR;
        std::thread thread([&] {
            status_t status = c.wait();
            // The mutex is taken only after the wait has ended; held during it, it would block the
            // watching thread.
            std::lock_guard guard(mutex);
            result = status;
            done = true;
            ended.notify_all();
        });
        clockid_t clock;
        ASSERT_EQ(::pthread_getcpuclockid(thread.native_handle(), &clock), 0);
        {
            // The guard's scope ends before the release below, since the other thread needs this
            // mutex to finish and be joined.
            std::unique_lock guard(mutex);
            // The window it is watched over: it must neither end nor keep a core busy.
            EXPECT_FALSE(ended.wait_for(guard, std::chrono::milliseconds(200), [&] { return done; }))
                << "gave up at once: " << status_text(result);
        }
        timespec used{};
        ::clock_gettime(clock, &used);
        // This is the thread's CPU time in microseconds, read before the release: 0 s and
        // 1,200,000 ns give 1200. A busy wait would use far more than 50 ms in the 200 ms window.
        EXPECT_LT(used.tv_sec * 1000000 + used.tv_nsec / 1000, 50000) << "it waited turning on the spot";
        c.release();
        thread.join();
        // Reading the result without the mutex is fine after join, which orders the thread's
        // writes before this.
        EXPECT_EQ(result, B_OK) << status_text(result);
    }
}

// A loop asleep on futexes wakes for each thing that may want it: a wake from another thread,
// a word it watches, and its sockets through the watcher, which watches again for the next
// sleep, and lets a quiet sleep last until its timeout.
TEST(PollerTest, ASleepOnFutexesEndsForEveryWayItIsWoken)
{
    kp::Poller poller;
    ASSERT_EQ(poller.Init(), B_OK);
    if (!poller.FutexSleepAvailable())
        GTEST_SKIP() << "this kernel cannot wait on several futexes";
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    kp::sys::UniqueFd near(pair[0]), far(pair[1]);
    char tag;
    ASSERT_EQ(poller.Watch(near.Get(), &tag, EPOLLIN), B_OK);
    std::atomic<uint32> word{2};
    std::vector<kp::sys::FutexWatch> watches{{reinterpret_cast<uint32*>(&word), 2, true}};
    epoll_event events[4];

    auto sleepUntil = [&](std::function<void()> wake, int timeoutMs, bigtime_t* took) {
        std::thread waker([&] {
            ::usleep(20000);
            wake();
        });
        bigtime_t start = system_time();
        int count = poller.SleepOnFutexes(watches, timeoutMs, events, 4);
        *took = system_time() - start;
        waker.join();
        return count;
    };
    bigtime_t took;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(sleepUntil([&] { poller.Wake(); }, 5000, &took), 0);
        EXPECT_LT(took, 4000000);

        EXPECT_EQ(sleepUntil(
                      [&] {
                          word.store(0);
                          kp::sys::FutexWakeShared(reinterpret_cast<uint32*>(&word));
                      },
                      5000, &took),
                  0);
        EXPECT_LT(took, 4000000);
        word.store(2);

        int count = sleepUntil([&] { ASSERT_EQ(::write(far.Get(), "x", 1), 1); }, 5000, &took);
        EXPECT_LT(took, 4000000);
        ASSERT_EQ(count, 1);
        EXPECT_EQ(events[0].data.ptr, &tag);
        char byte;
        ASSERT_EQ(::read(near.Get(), &byte, 1), 1);
    }
    // Nothing more: the sleep ends at its timeout, not at once.
    bigtime_t start = system_time();
    EXPECT_EQ(poller.SleepOnFutexes(watches, 100, events, 4), 0);
    EXPECT_GE(system_time() - start, 90000);
}

// The requests a looper's handlers wait for answers to are kept by connection: a lost
// connection gives back its own and nothing of another's, an answer or a failed send takes one,
// and what is taken never comes back at the next loss.
TEST(PendingRepliesTest, EachConnectionGivesBackOnlyWhatIsStillPendingOnIt)
{
    auto connection = [] {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        ::close(fds[1]);
        return std::make_unique<kp::Connection>(kp::sys::UniqueFd(fds[0]), 1, kp::Connection::Use::kLooper);
    };
    std::unique_ptr<kp::Connection> first = connection();
    std::unique_ptr<kp::Connection> second = connection();
    kp::PendingReplies table;
    for (uint64 serial = 1; serial <= 4; ++serial) {
        table.Add(first.get(), serial, kp::PendingReply{7, static_cast<int32>(10 + serial)});
        table.Add(second.get(), serial, kp::PendingReply{8, static_cast<int32>(20 + serial)});
    }
    EXPECT_TRUE(table.Take(first.get(), 2));  // its answer came
    EXPECT_FALSE(table.Take(first.get(), 2)); // only once
    EXPECT_FALSE(table.Take(first.get(), 9)); // never sent

    first->MarkBroken();
    std::unordered_map<uint64, kp::PendingReply> lost = table.TakeAll(first.get());
    ASSERT_EQ(lost.size(), 3u);
    for (uint64 serial : {1, 3, 4}) {
        ASSERT_EQ(lost.count(serial), 1u) << serial;
        EXPECT_EQ(lost[serial].port, 7);
        EXPECT_EQ(lost[serial].token, static_cast<int32>(10 + serial));
    }
    // A sender that added after the loss takes its entry back when its send fails.
    table.Add(first.get(), 5, kp::PendingReply{7, 15});
    EXPECT_TRUE(table.Take(first.get(), 5));
    EXPECT_TRUE(table.TakeAll(first.get()).empty());

    EXPECT_EQ(table.TakeAll(second.get()).size(), 4u);
    EXPECT_TRUE(table.TakeAll(second.get()).empty());
}
