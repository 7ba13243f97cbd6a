// The tool's command line without a process: nearest names for what was mistyped, and the
// checks of numbers that state their range.
#include <gtest/gtest.h>

#include <cmath>

#include "CommandLine.h"

namespace {

using namespace kivel::tool;

// A swap of neighbours costs one edit, so "rsoter" is 1 from "roster" where two replacements would
// make 2. "kitten" to "sitting" takes two replacements and an insertion.
TEST(EditDistance, CountsInsertionsDeletionsReplacementsAndSwaps)
{
    struct Case {
        const char* a;
        const char* b;
        size_t distance;
    } cases[] = {
        {"", "", 0},        {"", "abc", 3},         {"roster", "roster", 0}, {"rostr", "roster", 1},
        {"rsoter", "roster", 1}, {"kitten", "sitting", 3}, {"list", "lst", 1},  {"abc", "", 3},
    };
    // Tried both ways round, since an insertion in one direction is a deletion in the other and
    // the distance must not change.
    for (const Case& c : cases) {
        EXPECT_EQ(EditDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
        EXPECT_EQ(EditDistance(c.b, c.a), c.distance) << c.b << " / " << c.a;
    }
}

// "mon" is four edits from "monitor" and is found as its beginning, while "rostr" is found by
// closeness. Several matches keep the order of the command list, as "r" shows. An empty word
// begins every command, yet must suggest nothing.
TEST(Nearest, SuggestsWhatTheWordBeginsOrIsCloseTo)
{
    const std::vector<std::string> commands = {"roster", "service", "res", "attr", "query", "call", "monitor", "stop"};
    struct Case {
        const char* word;
        std::vector<std::string> nearest;
    } cases[] = {
        {"rostr", {"roster"}},
        {"roaster", {"roster"}},
        {"mon", {"monitor"}},
        {"r", {"roster", "res"}},
        {"sotp", {"stop"}},
        {"servcie", {"service"}},
        {"x", {}},
        {"frobnicate", {}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Nearest(c.word, commands), c.nearest) << c.word;
    EXPECT_EQ(Nearest("--jsn", {"--json", "--no-legend", "--help"}), std::vector<std::string>{"--json"});
}

// The text starts with a space so that it can be appended to a message, and is empty without names
// so that the message stays as it was.
TEST(DidYouMean, NamesOneOrMore)
{
    EXPECT_EQ(DidYouMean({}), "");
    EXPECT_EQ(DidYouMean({"roster"}), " (did you mean roster?)");
    EXPECT_EQ(DidYouMean({"roster", "res"}), " (did you mean roster or res?)");
    EXPECT_EQ(DidYouMean({"a", "b", "c"}), " (did you mean a, b or c?)");
}

// Both bounds belong to the range. An infinite bound leaves its side open and changes the wording
// to "at least" or "at most", but "inf" as a value is still refused. With the last argument true,
// 2.5 fails for not being whole although it lies between 1 and 64.
TEST(NumberIn, RefusesWithTheRangeInWords)
{
    struct Case {
        CLI::Validator check;
        std::string value;
        std::string problem; // "" when it passes
    } cases[] = {
        {NumberIn(1, 64), "8", ""},
        {NumberIn(1, 64), "1", ""},
        {NumberIn(1, 64), "64", ""},
        {NumberIn(1, 64), "100", "100 is out of range: it must be from 1 to 64"},
        {NumberIn(1, 64), "0", "0 is out of range: it must be from 1 to 64"},
        {NumberIn(1, 64), "eight", "\"eight\" is not a number"},
        {NumberIn(1, 64), "", "\"\" is not a number"},
        {NumberIn(1, 64, "", true), "2.5", "\"2.5\" is not a whole number"},
        {NumberIn(0, HUGE_VAL, "seconds"), "0.25", ""},
        {NumberIn(0, HUGE_VAL, "seconds"), "-1", "-1 is out of range: it must be at least 0 seconds"},
        {NumberIn(0, HUGE_VAL, "seconds"), "inf", "\"inf\" is not a number"},
        {NumberIn(-HUGE_VAL, 10, "ms"), "11", "11 is out of range: it must be at most 10 ms"},
        {NumberIn(-HUGE_VAL, HUGE_VAL, "seconds"), "-5", ""},
        {NumberIn(0.5, 1.5), "1.75", "1.75 is out of range: it must be from 0.5 to 1.5"},
    };
    for (Case& c : cases) {
        // The validator takes its string by reference and may change it, so it gets a copy and a
        // failure prints the value as the table has it. An empty result means the value passed.
        std::string value = c.value;
        EXPECT_EQ(c.check(value), c.problem) << c.value;
    }
}

} // namespace
