// Infix predicate text: what parses, how it prints back, and what is refused.
#include <string>

#include <gtest/gtest.h>

#include "Query.h"

namespace {

std::string Printed(BQuery& query)
{
    std::string text(query.PredicateLength(), '\0');
    if (text.empty() || query.GetPredicate(text.data(), text.size()) != B_OK)
        return "<none>";
    text.pop_back();
    return text;
}

// The printed form is normalized: blanks go, every comparison and logical step gets its own
// brackets, && binds tighter than ||, and equal operators group from the left. Hexadecimal 0x10
// becomes 16, and -2e3 becomes -2000.0, whose fraction keeps it a floating-point number when it is
// read again.
TEST(QueryText, ParsesAndPrintsBack)
{
    struct Case {
        const char* text;
        const char* printed; // null: only the round trip is checked
    } cases[] = {
        {"(BEOS:TYPE==\"application/x-BMessageProtocol\")&&(name==\"DemoFactorial\")",
         "((BEOS:TYPE==\"application/x-BMessageProtocol\")&&(name==\"DemoFactorial\"))"},
        {" name == \"a b\" ", "(name==\"a b\")"},
        {"a!=\"x\"||b>1&&c<=-2", "((a!=\"x\")||((b>1)&&(c<=-2)))"},
        {"!!(a>=0x10)", "(!(!(a>=16)))"},
        {"a<1.5 && b>-2e3 && c==3.", "(((a<1.5)&&(b>-2000.0))&&(c==3.0))"},
        {"s*=\"x\" || s^=\"y\"i || s$=\"z\"", "(((s*=\"x\")||(s^=\"y\"i))||(s$=\"z\"))"},
        {"\"odd name!\"==\"v\"", "(\"odd name!\"==\"v\")"},
        {"a==\"q\\\"uote\\\\back\\nline\\ttab\\x41\\*\"", "(a==\"q\\\"uote\\\\back\\x0aline\\x09tabA*\")"},
        {"a==\"star*\"", "(a==\"star*\")"},
        {"a==\"\xc3\xa9\"", "(a==\"\xc3\xa9\")"},
        {"a==-9223372036854775808", "(a==-9223372036854775808)"},
        {"((((a==1))))", "(a==1)"},
        // the deepest tree there may be; printed with brackets around every "!", it still parses
        {"!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!a>0", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        BQuery query;
        ASSERT_EQ(query.SetPredicate(c.text), B_OK);
        std::string printed = Printed(query);
        if (c.printed != nullptr) {
            EXPECT_EQ(printed, c.printed);
        }
        // The printed form parses to the same predicate.
        BQuery again;
        // Parsing the printed text and printing once more must change nothing, which also covers
        // the row without an expected text.
        ASSERT_EQ(again.SetPredicate(printed.c_str()), B_OK);
        EXPECT_EQ(Printed(again), printed);
    }
}

TEST(QueryText, RefusesWhatDoesNotParse)
{
    // The row with four brackets parses above, so brackets are allowed to nest, but not without
    // limit.
    const std::string deep = std::string(200, '(') + "a==1" + std::string(200, ')');
    std::string nots(70, '!');
    nots += "a==1";
    // Ends up as 71 comparisons joined by 70 operators. Since && groups from the left, each one
    // adds a level to the tree, so the chain is too deep without a single bracket.
    std::string chain = "a==1";
    for (int i = 0; i < 70; ++i)
        chain += "&&a==1";
    // This one is a single comparison, so its length is what gets it refused, not its depth.
    std::string huge = "a==\"" + std::string(70000, 'x') + "\"";
    // The last four rows point into the strings above, which must therefore live as long as the
    // table.
    const char* cases[] = {
        "",
        "   ",
        "name",
        "name==",
        "==\"x\"",
        "name==\"x",
        "name=\"x\"",
        "name===\"x\"",
        "(name==\"x\"",
        "name==\"x\")",
        "name==\"x\"&&",
        "&&name==\"x\"",
        "name==\"x\" name==\"y\"",
        "!",
        "()",
        "name==x",
        "\"\"==\"x\"",
        "a==\"\\x4\"",
        "a==\"\\x00\"",
        "a==\"\\xzz\"",
        "a==\"x\\",
        "a==\"x\"j",
        "name==1",
        "a*=1",
        "a==0x",
        "a==1e999",
        "a==99999999999999999999",
        "a==--1",
        "a==1.2.3",
        "a==.",
        "a==e5",
        "a&&b",
        "a==1 || || b==2",
        deep.c_str(),
        nots.c_str(),
        chain.c_str(),
        huge.c_str(),
    };
    for (const char* text : cases) {
        BQuery query;
        EXPECT_EQ(query.SetPredicate(text), B_BAD_VALUE) << text;
        EXPECT_EQ(Printed(query), "<none>") << text;
    }
    BQuery query;
    EXPECT_EQ(query.SetPredicate(nullptr), B_BAD_VALUE);
    // A refused text leaves the predicate that was there.
    ASSERT_EQ(query.SetPredicate("a==1"), B_OK);
    EXPECT_EQ(query.SetPredicate("a=="), B_BAD_VALUE);
    EXPECT_EQ(Printed(query), "(a==1)");
}

} // namespace
