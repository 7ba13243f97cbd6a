// Query evaluation over a small volume: every operator, the name pseudo-attribute, exact bytes,
// letter case, the order of results, links.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Entry.h"
#include "File.h"
#include "Fixture.h"
#include "Path.h"
#include "Query.h"
#include "TypeConstants.h"
#include "Volume.h"
#include "VolumeRoster.h"

namespace {

using kivel::test::TempVolume;
using kivel::test::WriteString;
using Paths = std::vector<std::string>;

// Uses EXPECT because ASSERT returns without a value and so can't stand in a function that returns
// one. If the lookup fails, the caller gets the volume as it is, and SetVolume refuses an unset
// one.
BVolume BootVolume()
{
    BVolumeRoster roster;
    BVolume volume;
    EXPECT_EQ(roster.GetBootVolume(&volume), B_OK);
    return volume;
}

// Every result of a fetched query, as paths relative to the volume.
Paths Results(BQuery& query, const TempVolume& volume, bool traverse = false)
{
    Paths paths;
    BEntry entry;
    status_t status;
    // The status is kept outside the loop so that the reason for stopping can be checked
    // afterwards. The loop uses up the query's results; a caller that wants them again has to call
    // Rewind.
    while ((status = query.GetNextEntry(&entry, traverse)) == B_OK) {
        BPath path;
        EXPECT_EQ(entry.GetPath(&path), B_OK);
        paths.emplace_back(path.Path());
    }
    // The normal end is B_ENTRY_NOT_FOUND. Any other status would mean that the list was cut short
    // by an error.
    EXPECT_EQ(status, B_ENTRY_NOT_FOUND);
    return volume.Relative(paths);
}

// Runs a text predicate from start to end on a query of its own, so callers can compare its
// results with those of a query they hold themselves. Links are reported as links, since traverse
// keeps its default.
Paths RunQuery(const TempVolume& volume, const char* predicate)
{
    BVolume boot = BootVolume();
    BQuery query;
    EXPECT_EQ(query.SetVolume(&boot), B_OK);
    EXPECT_EQ(query.SetPredicate(predicate), B_OK) << predicate;
    EXPECT_EQ(query.Fetch(), B_OK) << predicate;
    return Results(query, volume);
}

// T decides how many bytes are stored and must fit the type code. Callers name it explicitly,
// because a plain 5 would otherwise be deduced as int whatever the code says.
template <typename T>
void WriteNumber(const std::string& path, const char* name, T value, type_code type)
{
    BNode node(path.c_str());
    // WriteAttr returns the number of bytes written, so a short write fails as well. The assertion
    // leaves this helper, not the test that called it.
    ASSERT_EQ(node.WriteAttr(name, type, 0, &value, sizeof value), static_cast<ssize_t>(sizeof value));
}

// Builds a volume of eight entries for the tests below. Four of them carry the string "s", three
// the number "n" in two widths, and one the floating-point "d". The directories, "dir/sub/delta"
// and "q?" carry none of these, which is what the rows about missing attributes rely on.
class QueryEvaluation : public ::testing::Test {
protected:
    // Runs before each test of the fixture on a new object, so no test sees changes made by
    // another.
    void SetUp() override
    {
        std::string alpha = volume.MakeFile("alpha");
        WriteString(alpha, "s", "apple", B_STRING_TYPE);
        WriteNumber<int32>(alpha, "n", 5, B_INT32_TYPE);
        WriteNumber<double>(alpha, "d", 1.5, B_DOUBLE_TYPE);
        std::string beta = volume.MakeFile("Beta");
        volume.SetRawXattr("Beta", "user.s", "banana"); // no terminating zero, no type
        WriteNumber<int32>(beta, "n", -3, B_INT32_TYPE);
        std::string gamma = volume.MakeFile("dir/gamma");
        WriteString(gamma, "s", "cherry pie", B_STRING_TYPE);
        // This is 1099511627776, or 0x10000000000 in the table below. It doesn't fit in 32 bits,
        // so a comparison that narrowed it would give wrong results.
        WriteNumber<int64>(gamma, "n", int64(1) << 40, B_INT64_TYPE);
        volume.MakeFile("dir/sub/delta");
        WriteString(volume.MakeFile("star*"), "s", "Apple", B_STRING_TYPE);
        volume.MakeFile("q?");
    }

    TempVolume volume;
};

TEST_F(QueryEvaluation, Table)
{
    // In walk order: names are compared as bytes, which puts "Beta" before "alpha", and a
    // directory comes just before its contents. The volume's root is not a result itself.
    const Paths all = {"Beta", "alpha", "dir", "dir/gamma", "dir/sub", "dir/sub/delta", "q?", "star*"};
    // The expected paths are compared in order, not as a set. An entry without the attribute
    // matches neither == nor !=, so s!="apple" gives three entries, while !(s=="apple") gives
    // seven. The row with || and && and no brackets gives "alpha" because && is applied first;
    // with || first, nothing would match, as neither file has "x" in s.
    struct Case {
        const char* predicate;
        Paths expected;
    } cases[] = {
        // the name, byte for byte: no patterns, letter case counts unless asked
        {"name==\"alpha\"", {"alpha"}},
        {"name==\"delta\"", {"dir/sub/delta"}},
        {"name==\"star*\"", {"star*"}},
        {"name==\"q?\"", {"q?"}},
        {"name==\"*\"", {}},
        {"name==\"s*\"", {}},
        {"name==\"ALPHA\"", {}},
        {"name==\"ALPHA\"i", {"alpha"}},
        {"name!=\"alpha\"", {"Beta", "dir", "dir/gamma", "dir/sub", "dir/sub/delta", "q?", "star*"}},
        {"name^=\"d\"", {"dir", "dir/sub/delta"}},
        // strings end at their first zero byte, stored or not
        {"s==\"apple\"", {"alpha"}},
        {"s==\"banana\"", {"Beta"}},
        {"s==\"Apple\"", {"star*"}},
        {"s==\"apple\"i", {"alpha", "star*"}},
        {"s!=\"apple\"", {"Beta", "dir/gamma", "star*"}},
        {"s>\"b\"", {"Beta", "dir/gamma"}},
        {"s>=\"banana\"", {"Beta", "dir/gamma"}},
        {"s<\"banana\"", {"alpha", "star*"}},
        {"s<=\"banana\"", {"Beta", "alpha", "star*"}},
        {"s*=\"rry\"", {"dir/gamma"}},
        {"s*=\"PIE\"", {}},
        {"s*=\"PIE\"i", {"dir/gamma"}},
        {"s^=\"app\"", {"alpha"}},
        {"s^=\"app\"i", {"alpha", "star*"}},
        {"s$=\"pie\"", {"dir/gamma"}},
        {"s$=\"ana\"", {"Beta"}},
        // numbers by the recorded type
        {"n==5", {"alpha"}},
        {"n!=5", {"Beta", "dir/gamma"}},
        {"n>0", {"alpha", "dir/gamma"}},
        {"n>=-3", {"Beta", "alpha", "dir/gamma"}},
        {"n<0", {"Beta"}},
        {"n<=5", {"Beta", "alpha"}},
        {"n==0x10000000000", {"dir/gamma"}},
        {"n<5.5", {"Beta", "alpha"}},
        {"d==1.5", {"alpha"}},
        {"d>1", {"alpha"}},
        {"s==5", {}}, // a string is no number
        // a missing attribute compares false, and its negation is true
        {"zzz==\"x\"", {}},
        {"zzz!=\"x\"", {}},
        {"!(s==\"apple\")", {"Beta", "dir", "dir/gamma", "dir/sub", "dir/sub/delta", "q?", "star*"}},
        // logic
        {"(s^=\"app\"i)&&(n==5)", {"alpha"}},
        {"(name==\"Beta\")||(n>100)", {"Beta", "dir/gamma"}},
        {"!(name^=\"d\")", {"Beta", "alpha", "dir/gamma", "dir/sub", "q?", "star*"}},
        {"name==\"alpha\" || name==\"q?\" && s==\"x\"", {"alpha"}},
        {"(name==\"alpha\" || name==\"q?\") && !(s==\"x\")", {"alpha", "q?"}},
        {"(name==\"alpha\")||!(name==\"alpha\")", all},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RunQuery(volume, c.predicate), c.expected) << c.predicate;
}

// Pushes work as a stack. An attribute, a value and an operator become one comparison, B_NOT wraps
// the comparison on top, and B_OR joins the two that are left. Here that gives s^="APP"i, then
// n>0, then its negation, then the whole.
TEST_F(QueryEvaluation, PushedPredicatesMatchTheirText)
{
    BVolume boot = BootVolume();
    BQuery query;
    ASSERT_EQ(query.SetVolume(&boot), B_OK);
    ASSERT_EQ(query.PushAttr("s"), B_OK);
    // The second argument asks for letter case to be ignored, and shows up as the "i" after the
    // string in the printed text.
    ASSERT_EQ(query.PushString("APP", true), B_OK);
    ASSERT_EQ(query.PushOp(B_BEGINS_WITH), B_OK);
    ASSERT_EQ(query.PushAttr("n"), B_OK);
    ASSERT_EQ(query.PushInt32(0), B_OK);
    ASSERT_EQ(query.PushOp(B_GT), B_OK);
    ASSERT_EQ(query.PushOp(B_NOT), B_OK);
    ASSERT_EQ(query.PushOp(B_OR), B_OK);
    char text[256];
    ASSERT_EQ(query.GetPredicate(text, sizeof text), B_OK);
    EXPECT_STREQ(text, "((s^=\"APP\"i)||(!(n>0)))");
    EXPECT_EQ(query.PredicateLength(), std::string(text).size() + 1);
    ASSERT_EQ(query.Fetch(), B_OK);
    Paths pushed = Results(query, volume);
    // The results of the pushed query are used up by now, so the comparison runs the printed text
    // through a second query.
    EXPECT_EQ(pushed, RunQuery(volume, text));
    // Entries without "n" are not "n>0", so its negation takes them in.
    EXPECT_EQ(pushed, (Paths{"Beta", "alpha", "dir", "dir/sub", "dir/sub/delta", "q?", "star*"}));
}

// The tree holds near misses for each half of the predicate: a file whose name differs in letter
// case, one of another type, one with no type set, a link to a match and a link to a directory.
// The directories "KIVELDemo" and "kiveldemo" must be able to exist side by side, so the file
// system has to tell letter case apart.
TEST(Query, TheLookupsPredicateFindsDescriptionFilesInWalkOrder)
{
    TempVolume volume;
    volume.MakeDescription("other/KIVELDemo/DemoFactorial");
    volume.MakeDescription("KIVELDemo/DemoFactorial");
    volume.MakeDescription("KIVELDemo/sub/DemoFactorial");
    volume.MakeDescription("Other/DemoFactorial");
    volume.MakeDescription("kiveldemo/DemoFactorial");
    volume.MakeDescription("KIVELDemo/demofactorial");
    volume.MakeDescription("wrongtype/DemoFactorial", "text/plain");
    volume.MakeFile("plain/DemoFactorial");
    volume.MakeLink("links/DemoFactorial", "../KIVELDemo/DemoFactorial");
    volume.MakeLink("linkdir", "KIVELDemo");

    const char* predicate = "(BEOS:TYPE==\"application/x-BMessageProtocol\")&&(name==\"DemoFactorial\")";
    // Uppercase letters sort before lowercase ones, hence the order K, O, k, o for the top
    // directories, whatever order the files were made in.
    const Paths expected = {"KIVELDemo/DemoFactorial", "KIVELDemo/sub/DemoFactorial",
                            "Other/DemoFactorial", "kiveldemo/DemoFactorial",
                            "other/KIVELDemo/DemoFactorial"};
    // Repeated with new queries, because the order must be the same each time for the choice of
    // the first match to be stable.
    for (int run = 0; run < 3; ++run) {
        BVolume boot = BootVolume();
        BQuery query;
        ASSERT_EQ(query.SetVolume(&boot), B_OK);
        ASSERT_EQ(query.PushAttr("BEOS:TYPE"), B_OK);
        ASSERT_EQ(query.PushString("application/x-BMessageProtocol"), B_OK);
        ASSERT_EQ(query.PushOp(B_EQ), B_OK);
        ASSERT_EQ(query.PushAttr("name"), B_OK);
        ASSERT_EQ(query.PushString("DemoFactorial"), B_OK);
        ASSERT_EQ(query.PushOp(B_EQ), B_OK);
        ASSERT_EQ(query.PushOp(B_AND), B_OK);
        char text[256];
        ASSERT_EQ(query.GetPredicate(text, sizeof text), B_OK);
        // The text has brackets around its two halves but not around the whole, and printing adds
        // that outer pair.
        EXPECT_EQ(std::string(text), std::string("(") + predicate + ")");
        ASSERT_EQ(query.Fetch(), B_OK);
        // Counting doesn't consume anything: the five entries are still there for Results on the
        // next line.
        EXPECT_EQ(query.CountEntries(), 5);
        EXPECT_EQ(Results(query, volume), expected);
        EXPECT_EQ(RunQuery(volume, predicate), expected);

        // The first result in a directory named after the group is the service.
        ASSERT_EQ(query.Rewind(), B_OK);
        BEntry entry;
        std::string found;
        // Two results have a parent called "KIVELDemo", the other one under "other". The walk
        // reaches the one at the top first, so the order of results decides.
        // "KIVELDemo/sub/DemoFactorial" is passed over because its parent is "sub".
        while (found.empty() && query.GetNextEntry(&entry) == B_OK) {
            BEntry parent;
            char name[B_FILE_NAME_LENGTH];
            ASSERT_EQ(entry.GetParent(&parent), B_OK);
            ASSERT_EQ(parent.GetName(name), B_OK);
            if (std::string(name) == "KIVELDemo") {
                BPath path(&entry);
                found = path.Path();
            }
        }
        EXPECT_EQ(found, volume.Path("KIVELDemo/DemoFactorial"));
        BFile file(&entry, B_READ_ONLY);
        ASSERT_EQ(file.InitCheck(), B_OK);
        char tid[255];
        // Five bytes are the four letters of "FACT" and the stored zero, so the buffer can be
        // compared as a C string.
        EXPECT_EQ(file.ReadAttr("META:tid", B_STRING_TYPE, 0, tid, sizeof tid), 5);
        EXPECT_STREQ(tid, "FACT");
    }
}

TEST(Query, LinksAreEntriesOfTheirOwnAndNeverWalkedThrough)
{
    TempVolume volume;
    volume.MakeDescription("real/DemoFactorial");
    volume.MakeLink("links/DemoFactorial", "../real/DemoFactorial");
    // Points to the directory it lies in. A walk that followed it would come back to the same
    // place again and again.
    volume.MakeLink("loop", ".");
    volume.MakeLink("realdir", "real");

    EXPECT_EQ(RunQuery(volume, "name==\"DemoFactorial\""), (Paths{"links/DemoFactorial", "real/DemoFactorial"}));
    // The link to the same file is missing here although its name matched above: attributes are
    // read from the link itself, not from its target.
    EXPECT_EQ(RunQuery(volume, "BEOS:TYPE==\"application/x-BMessageProtocol\""), Paths{"real/DemoFactorial"});

    BVolume boot = BootVolume();
    BQuery query;
    ASSERT_EQ(query.SetVolume(&boot), B_OK);
    ASSERT_EQ(query.SetPredicate("name==\"DemoFactorial\""), B_OK);
    ASSERT_EQ(query.Fetch(), B_OK);
    // Asked to traverse, the link's result becomes the file it names.
    EXPECT_EQ(Results(query, volume, true), (Paths{"real/DemoFactorial", "real/DemoFactorial"}));
}

TEST(Query, OrderIsDepthFirstWithSortedNames)
{
    TempVolume volume;
    // The names are chosen around the slash. In byte order "-" and "." come before "/", so sorting
    // whole paths would put "a-" and "a.b" ahead of "a/C". Sorting names within a directory and
    // descending at once keeps the contents of "a" together. The last name starts with byte 0xc3,
    // which sorts after ASCII when bytes are taken as unsigned.
    for (const char* path : {"a.b", "B", "a/c.d/e", "a/c/f", "a-", "a/C", "\xc3\xa9t\xc3\xa9"})
        volume.MakeFile(path);
    const Paths expected = {"B", "a", "a/C", "a/c", "a/c/f", "a/c.d", "a/c.d/e", "a-", "a.b", "\xc3\xa9t\xc3\xa9"};
    for (int run = 0; run < 3; ++run)
        EXPECT_EQ(RunQuery(volume, "name!=\"\""), expected);
}

// Follows one query through its states: empty, partly set, fetched and cleared. A fetched query
// refuses another Fetch and further pushes until Clear.
TEST(Query, ErrorsOfUse)
{
    TempVolume volume;
    BVolume boot = BootVolume();
    BEntry entry;
    {
        BQuery query;
        EXPECT_EQ(query.GetNextEntry(&entry), B_FILE_ERROR);
        EXPECT_EQ(query.Fetch(), B_NO_INIT); // no volume, no predicate
        // With a predicate in place, the same B_NO_INIT can now be due to the volume alone.
        ASSERT_EQ(query.SetPredicate("name==\"x\""), B_OK);
        EXPECT_EQ(query.Fetch(), B_NO_INIT); // no volume
        EXPECT_EQ(query.SetVolume(nullptr), B_BAD_VALUE);
        BVolume unset;
        EXPECT_EQ(query.SetVolume(&unset), B_BAD_VALUE);
        ASSERT_EQ(query.SetVolume(&boot), B_OK);
        ASSERT_EQ(query.Fetch(), B_OK);
        EXPECT_EQ(query.Fetch(), B_NOT_ALLOWED);
        EXPECT_EQ(query.PushAttr("a"), B_NOT_ALLOWED);
        // No entry is called "x", so the fetch succeeds and the list ends at once. Before the
        // fetch the same call gave B_FILE_ERROR.
        EXPECT_EQ(query.GetNextEntry(&entry), B_ENTRY_NOT_FOUND);
        EXPECT_EQ(query.GetNextEntry(nullptr), B_BAD_VALUE);
        // Cleared, it starts over.
        ASSERT_EQ(query.Clear(), B_OK);
        EXPECT_EQ(query.GetNextEntry(&entry), B_FILE_ERROR);
        ASSERT_EQ(query.SetVolume(&boot), B_OK);
        ASSERT_EQ(query.SetPredicate("name!=\"x\""), B_OK);
        EXPECT_EQ(query.Fetch(), B_OK);
    }

    // Each row is a function that pushes a faulty sequence. The lambdas capture nothing, which
    // lets them convert to a plain function pointer, and they ignore what the pushes return
    // because the fault is looked for later.
    struct Pushes {
        const char* what;
        void (*push)(BQuery&);
    } incomplete[] = {
        {"an operator without operands", [](BQuery& q) { q.PushOp(B_EQ); }},
        {"a value without an attribute", [](BQuery& q) { q.PushString("x"); q.PushOp(B_EQ); }},
        {"the value before the attribute", [](BQuery& q) { q.PushString("x"); q.PushAttr("a"); q.PushOp(B_EQ); }},
        {"and with one side", [](BQuery& q) { q.PushAttr("a"); q.PushString("x"); q.PushOp(B_EQ); q.PushOp(B_AND); }},
        {"two predicates left", [](BQuery& q) { q.PushAttr("a"); q.PushString("x"); q.PushOp(B_EQ); q.PushAttr("b"); q.PushString("y"); q.PushOp(B_EQ); }},
        {"an attribute alone", [](BQuery& q) { q.PushAttr("a"); }},
        {"a null string", [](BQuery& q) { q.PushAttr("a"); q.PushString(nullptr); q.PushOp(B_EQ); }},
        {"an unknown operator", [](BQuery& q) { q.PushAttr("a"); q.PushString("x"); q.PushOp(B_INVALID_OP); }},
        {"contains with a number", [](BQuery& q) { q.PushAttr("a"); q.PushInt32(1); q.PushOp(B_CONTAINS); }},
        {"the name with a number", [](BQuery& q) { q.PushAttr("name"); q.PushInt32(1); q.PushOp(B_EQ); }},
        {"not a number", [](BQuery& q) { q.PushAttr("a"); q.PushDouble(std::numeric_limits<double>::quiet_NaN()); q.PushOp(B_EQ); }},
    };
    for (const Pushes& c : incomplete) {
        BQuery query;
        // The volume is set so that a refusal can't be B_NO_INIT for want of one; B_BAD_VALUE then
        // speaks for the predicate. GetPredicate must give the same answer.
        ASSERT_EQ(query.SetVolume(&boot), B_OK);
        c.push(query);
        EXPECT_EQ(query.Fetch(), B_BAD_VALUE) << c.what;
        char text[64];
        EXPECT_EQ(query.GetPredicate(text, sizeof text), B_BAD_VALUE) << c.what;
    }

    BQuery small;
    ASSERT_EQ(small.SetPredicate("name==\"a long enough name\""), B_OK);
    // The printed form needs 29 bytes, zero included, so it can't fit in 8, and the call fails
    // instead of cutting the text.
    char tiny[8];
    EXPECT_EQ(small.GetPredicate(tiny, sizeof tiny), B_NAME_TOO_LONG);

    ::setenv("KIVEL_BOOT_VOLUME", volume.Path("gone").c_str(), 1);
    BVolumeRoster roster;
    BVolume missing;
    EXPECT_EQ(roster.GetBootVolume(&missing), B_ENTRY_NOT_FOUND);
}

} // namespace
