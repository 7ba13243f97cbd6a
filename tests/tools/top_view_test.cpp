// What `kivel top` makes of the daemon's statistics, without a terminal: rates from two
// readings, their order, the frame for a screen of a given size, and its colours.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "Output.h"
#include "TopView.h"

namespace {

using namespace kivel::tool;

// Times are in microseconds, and the tests use only distances from kStart, so its value does not
// matter.
constexpr int64 kStart = 1717243200000000; // when the daemon started
constexpr int64 kSecond = 1000000;

// Every request is either answered or failed, none is pending: 50 requests with 4 errors give 46
// answers and one error entry of 4. Without errors the list stays empty.
StatsRow Row(const std::string& signature, uint32 code, int64 requests, int64 errors = 0)
{
    StatsRow row;
    row.node = "alpha";
    row.signature = signature;
    row.code = code;
    row.requests = requests;
    row.answers = requests - errors;
    if (errors > 0)
        row.errors.emplace_back(-2147454968, errors);
    return row;
}

// Leaving out `started` means the same run of the daemon as in the other readings; a later value
// stands for a restart.
TopReading Reading(int64 at, std::vector<StatsRow> rows, int64 started = kStart)
{
    return {"alpha", at, started, std::move(rows)};
}

TEST(TopView, RatesComeFromTheDifferenceOfTwoReadings)
{
    const StatsRow echo10 = Row("application/x-vnd.echo", 'ECHO', 10);
    struct Case {
        const char* what;
        bool withBefore;
        TopReading before;
        TopReading now;
        double rate;
        int64 newRequests;
        int64 newErrors;
    };
    // The expected rate is new requests over seconds passed. The first reading has 10 in 4 s since
    // the start, 2.5. From 30 to 50 in 2 s makes 10.0, with 4 - 1 = 3 new errors. A key missing
    // from the earlier reading counts from zero, 6 in 2 s. After a restart the earlier 500 is
    // ignored and the time runs from the new start, 22 - 20 = 2 s, so 10 requests make 5.0. A
    // counter that falls from 50 to 10 without a restart gives 0 new, not -40. Two readings at the
    // same instant give 10 new requests but rate 0, not a division by zero.
    const std::vector<Case> cases = {
        {"the first reading counts from the start", false, {}, Reading(kStart + 4 * kSecond, {echo10}), 2.5, 10, 0},
        {"two readings: their difference over the time between",
         true,
         Reading(kStart + 10 * kSecond, {Row("application/x-vnd.echo", 'ECHO', 30, 1)}),
         Reading(kStart + 12 * kSecond, {Row("application/x-vnd.echo", 'ECHO', 50, 4)}),
         10.0,
         20,
         3},
        {"nothing new: no rate",
         true,
         Reading(kStart + 10 * kSecond, {echo10}),
         Reading(kStart + 11 * kSecond, {echo10}),
         0.0,
         0,
         0},
        {"a key the earlier reading lacks came in between",
         true,
         Reading(kStart + 10 * kSecond, {Row("application/x-vnd.other", 'ECHO', 7)}),
         Reading(kStart + 12 * kSecond, {Row("application/x-vnd.echo", 'ECHO', 6, 2)}),
         3.0,
         6,
         2},
        {"another code is another key",
         true,
         Reading(kStart + 10 * kSecond, {Row("application/x-vnd.echo", 'SLOW', 100)}),
         Reading(kStart + 11 * kSecond, {Row("application/x-vnd.echo", 'ECHO', 5)}),
         5.0,
         5,
         0},
        {"a daemon started again counts from its new start",
         true,
         Reading(kStart + 10 * kSecond, {Row("application/x-vnd.echo", 'ECHO', 500)}),
         Reading(kStart + 22 * kSecond, {echo10}, kStart + 20 * kSecond),
         5.0,
         10,
         0},
        {"a counter that went back is taken from zero",
         true,
         Reading(kStart + 10 * kSecond, {Row("application/x-vnd.echo", 'ECHO', 50)}),
         Reading(kStart + 11 * kSecond, {echo10}),
         0.0,
         0,
         0},
        {"no time between the readings: no rate",
         true,
         Reading(kStart + 10 * kSecond, {}),
         Reading(kStart + 10 * kSecond, {echo10}),
         0.0,
         10,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A null pointer, not an empty reading, says that there is no earlier one.
        std::vector<TopRow> rows = TopRates(c.withBefore ? &c.before : nullptr, c.now);
        // Only keys of the later reading get a row: the other signature and the 'SLOW' code that
        // stand only in an earlier reading are dropped.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_DOUBLE_EQ(rows[0].rate, c.rate);
        EXPECT_EQ(rows[0].newRequests, c.newRequests);
        EXPECT_EQ(rows[0].newErrors, c.newErrors);
        // The total stays what the daemon reported: 50 in the second case, next to 20 new ones.
        EXPECT_EQ(rows[0].requests, c.now.rows[0].requests);
        EXPECT_EQ(rows[0].daemon, "alpha");
    }
}

TEST(TopView, ErrorShareIsOfTheNewRequests)
{
    TopRow row;
    EXPECT_LT(row.ErrorShare(), 0); // nothing came: no share, not 0 %
    row.newRequests = 8;
    row.newErrors = 2;
    // 2 errors in 8 new requests are 0.25. The totals since the daemon started have no part in it.
    EXPECT_DOUBLE_EQ(row.ErrorShare(), 0.25);
    EXPECT_EQ(TopShareText(row.ErrorShare()), "25.0%");
    // A negative share marks that nothing came and is written as a dash, so it cannot be mistaken
    // for 0.0%, requests without errors.
    EXPECT_EQ(TopShareText(-1), "-");
    EXPECT_EQ(TopShareText(0), "0.0%");
}

// newRequests and newErrors keep their defaults, so ErrorShare() is negative for such a row until
// a test sets them.
TopRow Ranked(const std::string& signature, double rate, int64 requests, uint32 code = 'ECHO')
{
    TopRow row;
    row.node = "alpha";
    row.signature = signature;
    row.code = code;
    row.rate = rate;
    row.requests = requests;
    return row;
}

TEST(TopView, TheBusiestComeFirstAndTiesKeepTheirPlaces)
{
    // The rates put c (10) and a (2.5) first. Among the rows at rate 0, b leads with 9 requests,
    // and the three with 5 each follow by name: a, b, d. A fixed order for equal rates keeps idle
    // rows from jumping between screens.
    std::vector<TopRow> rows = {Ranked("d", 0, 5),   Ranked("a", 2.5, 1), Ranked("b", 0, 9),
                                Ranked("c", 10, 3),  Ranked("b", 0, 5, 'AAAA'), Ranked("a", 0, 5)};
    SortByRate(&rows);
    std::vector<std::string> order;
    // The suffix is 1 for the code 'AAAA' and 0 otherwise, which tells the two b rows apart.
    for (const TopRow& row : rows)
        order.push_back(row.signature + "/" + std::to_string(row.code == 'AAAA'));
    // By rate, then by all requests, then by name and code.
    EXPECT_EQ(order, (std::vector<std::string>{"c/0", "a/0", "b/0", "a/0", "b/1", "d/0"}));
}

TEST(TopView, ErrorsAndSlowP99StandOut)
{
    struct Case {
        double share;
        TopStyle style;
    };
    // Both sides of each limit are tested. Any share above 0 is a warning and 0.05 itself is
    // already a failure; a negative share, nothing new, stays plain like 0.
    for (const Case& c : std::vector<Case>{{-1, TopStyle::kPlain},
                                           {0, TopStyle::kPlain},
                                           {0.001, TopStyle::kWarning},
                                           {0.049, TopStyle::kWarning},
                                           {0.05, TopStyle::kFailure},
                                           {1, TopStyle::kFailure}}) {
        SCOPED_TRACE(c.share);
        EXPECT_EQ(ErrorShareStyle(c.share), c.style);
    }
    struct Slow {
        int64 micros;
        TopStyle style;
    };
    // The limits are 10 ms and 100 ms in microseconds, and each belongs to the stronger style:
    // 9999 is plain, 10000 a warning.
    for (const Slow& c : std::vector<Slow>{{0, TopStyle::kPlain},
                                           {9999, TopStyle::kPlain},
                                           {10000, TopStyle::kWarning},
                                           {99999, TopStyle::kWarning},
                                           {100000, TopStyle::kFailure},
                                           {5000000, TopStyle::kFailure}}) {
        SCOPED_TRACE(c.micros);
        EXPECT_EQ(P99Style(c.micros), c.style);
    }
}

TEST(TopView, CutsTextByTheColumnsItTakes)
{
    struct Case {
        const char* text;
        size_t width;
        const char* cut;
    };
    // The result may be narrower than asked: at width 3 a second wide character would need column
    // 4, so only 2 columns are used. In the combining case e and its mark take one column and t
    // the second, so the last letter is dropped. When adding cases, mind that a hex escape
    // swallows any hex digits after it; t and z are none.
    for (const Case& c : std::vector<Case>{{"abcdef", 3, "abc"},
                                           {"abc", 10, "abc"},
                                           {"abc", 0, ""},
                                           {"日本語", 3, "日"}, // two columns each: half of one is none
                                           {"日本語", 4, "日本"},
                                           {"e\xcc\x81t\xc3\xa9", 2, "e\xcc\x81t"}, // a combining mark takes none
                                           {"a\xffz", 2, "a\xff"}}) {                // a stray byte takes one
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CutToWidth(c.text, c.width), c.cut);
    }
}

// The rates fall from 100 by 1 a row, so the rows already stand in the order SortByRate() gives.
std::vector<TopRow> SomeRows(size_t count)
{
    std::vector<TopRow> rows;
    for (size_t i = 0; i < count; ++i) {
        TopRow row = Ranked("application/x-vnd.service-" + std::to_string(i), 100.0 - static_cast<double>(i), 1000);
        row.p50 = 250;
        row.p99 = 1500;
        rows.push_back(row);
    }
    return rows;
}

std::vector<std::string> Texts(const std::vector<TopLine>& frame)
{
    std::vector<std::string> texts;
    for (const TopLine& line : frame)
        texts.push_back(LineText(line));
    return texts;
}

TEST(TopView, AFrameFitsTheScreensHeight)
{
    struct Case {
        size_t rows;
        size_t height;
        size_t shownRows;
        const char* last; // the last line, when it says something of its own
    };
    // The title and header take two lines. With 4 rows and height 5, three lines are left, too few
    // for all, so the last one becomes the notice: 2 rows and "(2 more)". With 3 rows the same
    // height fits exactly and needs no notice. At height 3 the notice takes the only free line and
    // no row is shown; at 2 and 1 there is no room even for it.
    for (const Case& c : std::vector<Case>{{3, 24, 3, nullptr},
                                           {3, 5, 3, nullptr},
                                           {4, 5, 2, "(2 more)"},
                                           {10, 6, 3, "(7 more)"},
                                           {2, 3, 0, "(2 more)"},
                                           {2, 2, 0, nullptr},
                                           {2, 1, 0, nullptr},
                                           {0, 24, 0, "(nothing counted yet)"}}) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.height << " lines");
        TopLayout layout;
        layout.width = 120;
        layout.height = c.height;
        layout.title = "kivel top: this node";
        std::vector<std::string> lines = Texts(TopFrame(SomeRows(c.rows), layout));
        ASSERT_LE(lines.size(), c.height);
        ASSERT_GE(lines.size(), 1u);
        EXPECT_EQ(lines[0], "kivel top: this node");
        if (c.height >= 2) {
            EXPECT_TRUE(std::regex_match(lines[1], std::regex("NODE +SIGNATURE +CODE +RATE/S +ERR% +INFLIGHT +P50 "
                                                              "+P99 +REQUESTS")))
                << lines[1];
        }
        size_t rowLines = 0;
        // Counting by signature leaves out the notice, which also stands below the header.
        for (size_t l = 2; l < lines.size(); ++l)
            rowLines += lines[l].find("application/x-vnd.service-") != std::string::npos ? 1 : 0;
        EXPECT_EQ(rowLines, c.shownRows);
        // Without a notice the frame is only as tall as its content and is not padded: 3 rows on
        // 24 lines give 5 lines. On a screen too low for a notice it is cut to the height.
        if (c.last != nullptr)
            EXPECT_EQ(lines.back(), c.last);
        else
            EXPECT_EQ(lines.size(), std::min(c.height, 2 + c.rows));
    }
    TopLayout none;
    // With no lines at all even the title goes.
    none.height = 0;
    EXPECT_TRUE(TopFrame(SomeRows(3), none).empty());
}

TEST(TopView, AFrameFitsTheScreensWidth)
{
    std::vector<TopRow> rows = SomeRows(2);
    rows.push_back(Ranked("application/x-vnd.a-signature-much-longer-than-any-other-here", 1, 1));
    // Its eight wide characters take 24 bytes but 16 columns, so padding or cutting by bytes would
    // shift the columns after it.
    rows.push_back(Ranked("application/x-vnd.日本語のサービス", 0.5, 1));
    for (size_t width : {10u, 40u, 60u, 80u, 100u, 200u}) {
        SCOPED_TRACE(width);
        TopLayout layout;
        layout.width = width;
        layout.title = "kivel top: this node, 4 keys, every 1s, 12:00:00 (q quits)";
        std::vector<std::string> lines = Texts(TopFrame(rows, layout));
        // Title, header and four rows. A narrow screen shortens lines but never drops or wraps
        // one.
        ASSERT_EQ(lines.size(), 6u);
        for (const std::string& line : lines)
            EXPECT_LE(DisplayWidth(line), width) << line;
        // Wide enough, every column is there and starts at the same column in each line.
        if (width >= 100) {
            // The header sets the column, and each row below must match it.
            size_t at = std::string::npos;
            for (size_t l = 1; l < lines.size(); ++l) {
                std::smatch found;
                // The pattern takes exactly the two spaces before the code, so the match starts
                // two columns ahead of it in each line, however wide the padding is.
                ASSERT_TRUE(std::regex_search(lines[l], found, std::regex("  (CODE|ECHO)  ")));
                // The match position counts bytes. Measuring the text before it turns that into
                // screen columns, which makes the Japanese row comparable with the others.
                size_t column = DisplayWidth(lines[l].substr(0, static_cast<size_t>(found.position(0))));
                if (at == std::string::npos)
                    at = column;
                EXPECT_EQ(column, at) << lines[l];
                // A line that ends in its request count, 1000 or 1, has not lost its last column
                // to the cut.
                EXPECT_TRUE(std::regex_search(lines[l], std::regex("(REQUESTS|1000|1)$"))) << lines[l];
            }
        }
    }
    // At 100 columns the longest signature is shortened, so that the numbers after it stay.
    TopLayout layout;
    layout.width = 100;
    std::vector<std::string> lines = Texts(TopFrame(rows, layout));
    EXPECT_NE(lines[4].find("…"), std::string::npos) << lines[4];
    EXPECT_EQ(lines[4].find("much-longer-than-any-other-here"), std::string::npos) << lines[4];
    // The space after the name shows that a signature that fits is left whole.
    EXPECT_NE(lines[2].find("application/x-vnd.service-0 "), std::string::npos) << lines[2];
}

TEST(TopView, ColourOnlyWhenAskedAndOnlyWhereSomethingStandsOut)
{
    // 5 errors in 10 are 50%, and 250000 microseconds are above the 100 ms limit, so both cells
    // take the failure style.
    TopRow failing = Ranked("application/x-vnd.failing", 3, 30);
    failing.newRequests = 10;
    failing.newErrors = 5;
    failing.p99 = 250000;
    TopRow fine = Ranked("application/x-vnd.fine", 2, 20);
    // Without new requests the share would be a dash, and the check that 0.0% is not red would
    // prove nothing.
    fine.newRequests = 10;
    fine.p99 = 900;
    TopLayout layout;
    layout.title = "kivel top";
    std::vector<TopLine> frame = TopFrame({failing, fine}, layout);

    std::string coloured = RenderFrame(frame, true);
    EXPECT_NE(coloured.find(std::string(style::kFailure) + "50.0%" + style::kReset), std::string::npos) << coloured;
    EXPECT_NE(coloured.find(std::string(style::kFailure) + "250ms" + style::kReset), std::string::npos) << coloured;
    // No cell lies in the warning range: the other row's p99 is 900 microseconds.
    EXPECT_EQ(coloured.find(std::string(style::kWarning)), std::string::npos) << coloured;
    // The failing row's "50.0%" cannot match here, since the 5 stands between the colour code and
    // "0.0%".
    EXPECT_EQ(coloured.find("\033[1;31m0.0%"), std::string::npos) << coloured;

    std::string plain = RenderFrame(frame, false);
    // Only sequences ending in m, the colours and styles, are ruled out; those that move the
    // cursor and clear are needed without colour too.
    EXPECT_FALSE(std::regex_search(plain, std::regex("\033\\[[0-9;]*m"))) << plain;
    // Drawn over the last frame: from the top left, each line cleared, no line end after the
    // last line (which would scroll a full screen), what is below cleared.
    EXPECT_EQ(plain.rfind("\033[H", 0), 0u);
    EXPECT_TRUE(plain.ends_with("\033[K\033[J")) << plain;
    // Four lines, title, header and two rows, have three line ends between them.
    EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 3);
    EXPECT_NE(plain.find("50.0%"), std::string::npos);
}

} // namespace
