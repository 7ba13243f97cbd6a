// The repeat limiter of the daemon's log: one line a key a window, the rest counted and told
// with the next one written or at the end; a bounded number of keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "RepeatLimiter.h"

namespace {

using kivel::relay::RepeatLimiter;

constexpr bigtime_t kWindow = RepeatLimiter::kRepeatWindow;

TEST(RepeatLimiter, OneLineAKeyAWindowAndTheCountWithTheNext)
{
    struct Step {
        const char* key;
        bigtime_t now;
        bool admitted;
        uint64 heldBack;
    } steps[] = {
        {"a", 0, true, 0},
        {"a", 1, false, 0},
        {"b", 1, true, 0}, // keys are apart
        {"a", kWindow - 1, false, 0},
        {"a", kWindow, true, 2}, // a new window; two were held back in the last
        {"a", kWindow + 1, false, 0},
        {"b", kWindow + 1, true, 0}, // its window is over, nothing held back
        {"a", 3 * kWindow, true, 1}, // however long after
        {"a", 4 * kWindow, true, 0},
    };
    RepeatLimiter limiter;
    for (const Step& step : steps) {
        uint64 heldBack = 99;
        EXPECT_EQ(limiter.Admit(step.key, step.now, &heldBack), step.admitted) << step.key << " at " << step.now;
        EXPECT_EQ(heldBack, step.heldBack) << step.key << " at " << step.now;
    }
}

TEST(RepeatLimiter, TheEndTellsWhatIsHeldBackAndForgetsAll)
{
    RepeatLimiter limiter;
    uint64 heldBack;
    for (bigtime_t now : {0, 1, 2})
        limiter.Admit("three", now, &heldBack);
    limiter.Admit("once", 0, &heldBack);
    for (bigtime_t now : {0, 5})
        limiter.Admit("two", now, &heldBack);

    auto held = limiter.TakeHeldBack();
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<std::pair<std::string, uint64>>{{"three", 2}, {"two", 1}}));
    EXPECT_TRUE(limiter.TakeHeldBack().empty());
    // Forgotten: the next line of a key is a first again, within the old window too.
    EXPECT_TRUE(limiter.Admit("three", 3, &heldBack));
    EXPECT_EQ(heldBack, 0u);
}

TEST(RepeatLimiter, KeysPastItsCapGoOutUncountedUntilOldOnesCanBeForgotten)
{
    RepeatLimiter limiter;
    uint64 heldBack;
    for (size_t i = 0; i < RepeatLimiter::kMaxKeys; ++i)
        ASSERT_TRUE(limiter.Admit("key " + std::to_string(i), 0, &heldBack));
    // One key with lines held back, which must not be forgotten.
    EXPECT_FALSE(limiter.Admit("key 0", 1, &heldBack));

    // Full, within the window: a new key is written every time, kept track of never.
    for (bigtime_t now : {2, 3})
        EXPECT_TRUE(limiter.Admit("new", now, &heldBack));
    EXPECT_EQ(heldBack, 0u);

    // Once the old windows are over the keys with nothing held back make room.
    EXPECT_TRUE(limiter.Admit("new", kWindow, &heldBack));
    EXPECT_FALSE(limiter.Admit("new", kWindow + 1, &heldBack));
    auto held = limiter.TakeHeldBack();
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<std::pair<std::string, uint64>>{{"key 0", 1}, {"new", 1}}));
}

} // namespace
