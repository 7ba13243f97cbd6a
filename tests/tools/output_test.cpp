// The tool's writers: JSON strings and numbers, the JSON writer, tables.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "ChildProcesses.h"
#include "Output.h"
#include "ToolRun.h"

namespace {

using namespace kivel::tool;

TEST(JsonString, EscapesWhatJsonRequiresAndKeepsTheRest)
{
    // The expected text has the quotes round it, as JsonString writes them too. Where the text
    // holds a zero byte its length is given, or the string would end before it. The bad sequences
    // give one U+FFFD for each byte, so the four bytes past U+10FFFF become four.
    struct Case {
        std::string text;
        std::string json;
    } cases[] = {
        {"", "\"\""},
        {"plain text", "\"plain text\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\x7f /", "\"\x7f /\""},                          // DEL and the solidus need no escape
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e\""},
        // Not UTF-8: each byte that is no part of a valid sequence becomes U+FFFD.
        {"a\x80z", "\"a\xef\xbf\xbdz\""},                   // a stray continuation byte
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},        // an overlong '/'
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}, // a surrogate
        {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}, // past U+10FFFF
        {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},        // cut short
        {"\xff", "\"\xef\xbf\xbd\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JsonString(c.text), c.json) << c.text;
}

// Another parser than ours reads every character back as it was: python's json module, when
// the machine has it.
TEST(JsonString, AnotherParserReadsEveryCharacterBack)
{
    // The command does nothing but start python3, so a status other than 0 means that it cannot be
    // run. The test is then skipped, not failed.
    if (std::system("python3 -c '' 2>/dev/null") != 0)
        GTEST_SKIP() << "no python3 here";
    std::string text;
    // From 1 to 0x7f: the control characters, the quote and the backslash are all among them. The
    // line after the loop adds characters of two, three and four bytes.
    for (int c = 1; c < 0x80; ++c)
        text += static_cast<char>(c);
    text += "caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e";
    kivel::test::TempDir dir;
    std::string path = dir.Path() + "/string.json";
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(JsonString(text).c_str(), file);
    // Closed before python runs: until then the text may still be in the stream's buffer and not
    // in the file.
    std::fclose(file);
    // The program is found through env, and the path is sys.argv[1], as "-c" itself is argv[0].
    // The result is written as bytes to the buffer below sys.stdout, so that neither a text
    // encoding nor a change of newlines comes between.
    kivel::test::ToolResult read = kivel::test::RunProgram(
        "/usr/bin/env", {"python3", "-c",
                         "import json, sys; sys.stdout.buffer.write(json.load(open(sys.argv[1])).encode())", path});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, text);
}

TEST(ExactNumber, IsTheShortestTextThatReadsBack)
{
    // The cases cover the edges: the sign of zero is kept, 5e-324 is the smallest double above
    // zero, and a third needs 16 digits before it reads back as the same number.
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.1, "0.1"},
        {1.0, "1"},
        {-0.0, "-0"},
        {1.0 / 3.0, "0.3333333333333333"},
        {M_PI, "3.141592653589793"},
        {1e21, "1e+21"},
        {5e-324, "5e-324"},
        {DBL_MAX, "1.7976931348623157e+308"},
        {1e22, "1e+22"},
        {NAN, "nan"},
        {INFINITY, "inf"},
        {-INFINITY, "-inf"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExactNumber(c.value), c.text) << c.text;
    // A float is shortened as a float: it takes fewer digits to read back than the same value as a
    // double, where 0.1f would be 0.10000000149011612.
    EXPECT_EQ(ExactNumber(0.1f), "0.1");
    EXPECT_EQ(ExactNumber(FLT_MAX), "3.4028235e+38");
}

TEST(ExactNumber, EveryDoubleAndFloatReadsBackBitForBit)
{
    // A fixed seed gives the same numbers on each run, so a value that fails can be found again.
    std::mt19937_64 random(20240601);
    for (int i = 0; i < 20000; ++i) {
        // Random bits and not random values: they reach very large and very small numbers of both
        // signs, which an even spread over a range would hardly touch.
        uint64 bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        // Bits that make a NaN or an infinity are passed over, as a NaN's bits need not survive
        // being written as text.
        if (!std::isfinite(value))
            continue;
        std::string text = ExactNumber(value);
        double back = std::strtod(text.c_str(), nullptr);
        // Compares the bits because == takes -0.0 and 0.0 for equal and would miss a lost sign.
        ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;

        // The lower half of the same bits serves as a float, which needs its own check for finite
        // values.
        uint32 floatBits = static_cast<uint32>(bits);
        float single;
        std::memcpy(&single, &floatBits, sizeof single);
        if (!std::isfinite(single))
            continue;
        text = ExactNumber(single);
        // strtof rounds once, straight to a float. Reading a double and narrowing it would round
        // twice and could end one step away.
        float singleBack = std::strtof(text.c_str(), nullptr);
        ASSERT_EQ(std::memcmp(&singleBack, &single, sizeof single), 0) << text;
    }
}

// What the JSON writer makes of a number reads back bit for bit as well, in the shortest text.
TEST(JsonWriter, NumbersReadBackBitForBitInTheShortestDigits)
{
    std::mt19937_64 random(20270104);
    for (int i = 0; i < 20000; ++i) {
        uint64 bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value))
            continue;
        // The writer is a temporary that is gone at the end of the statement, so its text is kept
        // in a string of its own.
        std::string text = JsonWriter().Double(value).Text();
        double back = std::strtod(text.c_str(), nullptr);
        ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
        // For a double the two writers must agree to the character. The float below is only held
        // to being no longer than ExactNumber's text, so its notation may differ.
        EXPECT_EQ(text, ExactNumber(value));

        uint32 floatBits = static_cast<uint32>(bits);
        float single;
        std::memcpy(&single, &floatBits, sizeof single);
        if (!std::isfinite(single))
            continue;
        text = JsonWriter().Float(single).Text();
        float singleBack = std::strtof(text.c_str(), nullptr);
        ASSERT_EQ(std::memcmp(&singleBack, &single, sizeof single), 0) << text;
        EXPECT_LE(text.size(), ExactNumber(single).size()) << text;
    }
    const std::pair<double, const char*> examples[] = {{0.1, "0.1"}, {M_PI, "3.141592653589793"}, {5e-324, "5e-324"}};
    for (auto [value, text] : examples)
        EXPECT_EQ(JsonWriter().Double(value).Text(), text);
    EXPECT_EQ(JsonWriter().Float(0.1f).Text(), "0.1");
}

TEST(JsonWriter, PutsCommasAndNestingInPlace)
{
    JsonWriter json;
    // One chain goes through the places where commas can go wrong: after a key, after an opening
    // bracket, and round an empty object and array inside another. The unsigned value is 2^64 - 1,
    // too large for a signed number, and Raw puts its text in as it stands.
    json.BeginObject()
        .Member("name", "kivel")
        .IntMember("count", -3)
        .Key("values")
        .BeginArray()
        .Double(0.1)
        .Double(NAN)
        .Float(2.5f)
        .Unsigned(18446744073709551615ull)
        .Null()
        .Bool(false)
        .BeginObject()
        .EndObject()
        .BeginArray()
        .EndArray()
        .EndArray()
        .BoolMember("ok", true)
        .Key("raw")
        .Raw("[1,2]")
        .EndObject();
    EXPECT_EQ(json.Text(), "{\"name\":\"kivel\",\"count\":-3,\"values\":[0.1,\"nan\",2.5,18446744073709551615,"
                           "null,false,{},[]],\"ok\":true,\"raw\":[1,2]}");
}

// A column has its legend, its name in JSON, its alignment and whether the text shows it: "hidden"
// appears in JSON alone.
Table Sample()
{
    Table table({{"TEAM", "team", Column::Align::kRight},
                 {"NAME", "name"},
                 {"", "hidden", Column::Align::kLeft, false},
                 {"PATH", "path"}});
    // A cell can carry a JSON value that differs from its text: Integer is written without quotes,
    // and WithJson puts true where the text has x. The plain "y" in the next row becomes a string.
    table.AddRow({Cell::Integer(7), "short", Cell::WithJson("x", "true"), "/a"});
    table.AddRow({Cell::Integer(12345), "much longer", "y", "/b/c"});
    return table;
}

TEST(Table, AlignsColumnsUnderTheLegend)
{
    Table table = Sample();
    // The widest value sets the width: 12345 is five characters, so TEAM gets a space before it.
    // The last column is not filled up, so no line ends in spaces.
    EXPECT_EQ(table.Text(true), " TEAM  NAME         PATH\n"
                                "    7  short        /a\n"
                                "12345  much longer  /b/c\n");
    EXPECT_EQ(table.Text(false), "    7  short        /a\n"
                                 "12345  much longer  /b/c\n");
    // Rows narrower than the legend keep its layout without it: the same lines, less the first.
    Table narrow({{"TEAM", "team", Column::Align::kRight}, {"NAME", "name"}});
    // Both values are narrower than their legends, so the widths come from the legends: 7 keeps
    // its three spaces even when the legend is not written.
    narrow.AddRow({Cell::Integer(7), "ab"});
    EXPECT_EQ(narrow.Text(true), "TEAM  NAME\n   7  ab\n");
    EXPECT_EQ(narrow.Text(false), "   7  ab\n");
    EXPECT_EQ(table.Json(), "[{\"team\":7,\"name\":\"short\",\"hidden\":true,\"path\":\"/a\"},"
                            "{\"team\":12345,\"name\":\"much longer\",\"hidden\":\"y\",\"path\":\"/b/c\"}]");
    // A table with columns and no rows is an empty array, which a program can still parse.
    EXPECT_EQ(Table(std::vector<Column>{{"A", "a"}}).Json(), "[]");
}

TEST(DisplayWidth, CountsTheColumnsATerminalShows)
{
    struct Case {
        const char* text;
        size_t width;
    };
    // The width is neither the bytes nor the characters: the two characters of the fifth case are
    // six bytes and take four columns, while an accent of its own takes none.
    const Case cases[] = {
        {"", 0},
        {"kivel", 5},
        {"\xc3\xa9t\xc3\xa9", 3},              // précomposé: é is one character
        {"e\xcc\x81te\xcc\x81", 3},            // e and a combining acute accent: one column
        {"\xe6\x97\xa5\xe6\x9c\xac", 4},        // 日本: two wide characters
        {"\xed\x95\x9c\xea\xb8\x80", 4},        // 한글
        {"\xef\xbc\xa1", 2},                   // a fullwidth A
        {"\xf0\x9f\x98\x80", 2},               // an emoji
        {"a\xff" "b", 3},                     // a stray byte is one replacement character
    };
    for (const Case& c : cases)
        EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
}

// Wide and combining characters in a name keep the columns after it in line.
TEST(Table, AlignsWideAndCombiningCharacters)
{
    Table table({{"NAME", "name"}, {"TEAM", "team", Column::Align::kRight}, {"PATH", "path"}});
    // This name is the widest, with 6 columns in 9 bytes, so NAME is filled up by two spaces
    // before the two that part the columns. Counted in bytes, the rows below would be moved out of
    // line.
    table.AddRow({"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", Cell::Integer(7), "/a"}); // 日本語
    table.AddRow({"caf\xc3\xa9", Cell::Integer(12), "/b"});
    table.AddRow({"cafe\xcc\x81s", Cell::Integer(345), "/c"});
    table.AddRow({"\xe6\x9d\xb1\xe4\xba\xac", Cell::Integer(1), "\xe9\x81\x93"}); // 東京, 道
    EXPECT_EQ(table.Text(true), "NAME    TEAM  PATH\n"
                                "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e     7  /a\n"
                                "caf\xc3\xa9      12  /b\n"
                                "cafe\xcc\x81s    345  /c\n"
                                "\xe6\x9d\xb1\xe4\xba\xac       1  \xe9\x81\x93\n");
}

TEST(IsPrintableText, TellsTextFromBinary)
{
    EXPECT_TRUE(IsPrintableText("application/x-vnd.hdw-KVSV"));
    // Tabs, newlines and carriage returns belong to text. The other control characters tried below
    // do not, nor do bytes that are not UTF-8.
    EXPECT_TRUE(IsPrintableText("two\tlines\r\n\xc3\xa9"));
    // Built with a length, because a zero byte in a plain literal would leave an empty string to
    // be tested.
    EXPECT_FALSE(IsPrintableText(std::string("\0", 1)));
    EXPECT_FALSE(IsPrintableText("\x1b[2J"));
    EXPECT_FALSE(IsPrintableText("\x7f"));
    EXPECT_FALSE(IsPrintableText("\xfe\xff"));
}

TEST(Rfc3339Utc, WritesUtcToTheMicrosecond)
{
    struct Case {
        int64 micros;
        const char* text;
    };
    // The time before 1970 has to round down to the earlier second: -1 is second -1 with 999999
    // microseconds. A plain division rounds towards zero and would give second 0 with a fraction
    // of -1.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000000Z"},
        {1799047800123456, "2027-01-04T07:30:00.123456Z"},
        {-1, "1969-12-31T23:59:59.999999Z"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Rfc3339Utc(c.micros), c.text);
}

} // namespace
