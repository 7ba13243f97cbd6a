// What a daemon hears of the daemons that serve its requests: a node is silent from the first
// late request until a word comes from it, or until nothing of it was late for three of its
// periods; the periods announced are shared by every link.
#include <gtest/gtest.h>

#include <spdlog/logger.h>

#include "NodeHearing.h"

namespace {

using namespace kivel::relay::nodes;

std::shared_ptr<spdlog::logger> Quiet()
{
    return std::make_shared<spdlog::logger>("hearing"); // no sinks
}

TEST(NodeHearing, ANodeIsSilentFromItsFirstLateRequestUntilItSpeaks)
{
    NodeHearing hearing(Quiet());
    EXPECT_FALSE(hearing.AnySilent());
    EXPECT_EQ(hearing.SilentSince("b"), 0);
    hearing.Late("b", 1000, 200, 1400);
    EXPECT_TRUE(hearing.AnySilent());
    EXPECT_EQ(hearing.SilentSince("b"), 1000);
    EXPECT_EQ(hearing.SilentSince("c"), 0);
    // Later lateness keeps the first word it missed.
    hearing.Late("b", 1300, 200, 1600);
    EXPECT_EQ(hearing.SilentSince("b"), 1000);
    // Another node's word is not its own.
    hearing.Heard("c");
    EXPECT_EQ(hearing.SilentSince("b"), 1000);
    hearing.Heard("b");
    EXPECT_EQ(hearing.SilentSince("b"), 0);
    EXPECT_FALSE(hearing.AnySilent());
}

TEST(NodeHearing, ASilentNodeNothingWasLateOfIsLetGoAfterThreeOfItsPeriods)
{
    struct Case {
        const char* name;
        bigtime_t now;
        bool silent;
    } cases[] = {
        {"late a moment ago", 1500, true},
        {"three periods since", 1600 + 3 * 200, true},
        {"a microsecond more", 1600 + 3 * 200 + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeHearing hearing(Quiet());
        hearing.Late("b", 1000, 200, 1400);
        hearing.Late("b", 1000, 200, 1600);
        hearing.Expire(c.now);
        EXPECT_EQ(hearing.SilentSince("b") != 0, c.silent);
        EXPECT_EQ(hearing.AnySilent(), c.silent);
    }
}

TEST(NodeHearing, AnnouncedPeriodsAreSharedAndTheirAnnouncementIsAWord)
{
    NodeHearing hearing(Quiet());
    EXPECT_EQ(hearing.PeriodOf("b"), 0);
    EXPECT_EQ(hearing.ShortestPeriod(), 0);
    hearing.Late("b", 1000, 1000000, 2600000);
    hearing.Announced("b", 1000000);
    EXPECT_EQ(hearing.SilentSince("b"), 0);
    hearing.Announced("c", 100000);
    hearing.Announced("b", 2000000); // a daemon started again with another period
    EXPECT_EQ(hearing.PeriodOf("b"), 2000000);
    EXPECT_EQ(hearing.PeriodOf("c"), 100000);
    EXPECT_EQ(hearing.ShortestPeriod(), 100000);
}

} // namespace
