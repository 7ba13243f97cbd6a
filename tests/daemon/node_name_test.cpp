// Node names: which names mean this node, which may travel to another node as a part of a
// NATS subject, their one canonical form, how they are quoted in reasons and the log, and the
// lists of nodes a "ServerNode" may hold.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "NodeName.h"
#include "NodeNames.h"
#include "RelayProtocol.h"

namespace {

using namespace kivel::relay;

const char* const kNoWildcards = "a node name holds no '.', '*', '>', ',', white space or control characters";
const std::string kAscii = "a node name is ASCII (letters compare regardless of case in ASCII alone): ";

TEST(CheckNodeName, RefusesWhatWouldWidenOrEndASubject)
{
    struct Case {
        std::string node;
        std::string problem; // empty: a good name
    } cases[] = {
        {"b", ""},
        {"Host-7_x", ""},
        {"localhost", ""},
        {"~!@#$%^&()+=;:'\"", ""},
        {std::string(kMaxNodeNameLength, 'n'), ""},
        // Only ASCII letters fold, so "N\xc5\x92UD" and "n\xc5\x93ud" would be two nodes.
        {"caf\xc3\xa9", kAscii + "byte 0xc3 at offset 3 is not"},
        {"N\xc5\x92UD", kAscii + "byte 0xc5 at offset 1 is not"},
        {"\xff", kAscii + "byte 0xff at offset 0 is not"},
        {"b,c", kNoWildcards},
        {",", kNoWildcards},
        {"b*", kNoWildcards},
        {"", "a node name is not empty"},
        {std::string(kMaxNodeNameLength + 1, 'n'), "a node name has at most 255 bytes, this one 256"},
        {"a.b", kNoWildcards},
        {"*", kNoWildcards},
        {"b>", kNoWildcards},
        {"two words", kNoWildcards},
        {"tab\there", kNoWildcards},
        {"line\n", kNoWildcards},
        {std::string("nul\0", 4), kNoWildcards},
        {"del\x7f", kNoWildcards},
        {"\x01", kNoWildcards},
    };
    for (const Case& c : cases) {
        std::string problem = "untouched";
        EXPECT_EQ(CheckNodeName(c.node, &problem), c.problem.empty()) << QuotedNodeName(c.node);
        EXPECT_EQ(problem, c.problem.empty() ? "untouched" : c.problem) << QuotedNodeName(c.node);
    }
}

TEST(CanonicalNodeName, LowersAsciiLettersAlone)
{
    struct Case {
        const char* node;
        const char* canonical;
    } cases[] = {
        {"b", "b"},
        {"HOST-A", "host-a"},
        {"MiXeD09_Z", "mixed09_z"},
        {"CAF\xc3\x89", "caf\xc3\x89"}, // É stays: names compare as host names do, in ASCII
        {"@[`{", "@[`{"},               // the neighbours of the letters
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CanonicalNodeName(c.node), c.canonical) << c.node;
    // A name the check takes has one canonical form, which it takes too, and which names the
    // same node as the name does.
    for (const char* node : {"B", "Host-A", "localhost", "MiXeD09_Z"}) {
        std::string problem;
        ASSERT_TRUE(CheckNodeName(node, &problem)) << node;
        EXPECT_TRUE(CheckNodeName(CanonicalNodeName(node), &problem)) << node;
        EXPECT_TRUE(IsThisNode(node, CanonicalNodeName(node).c_str())) << node;
    }
}

TEST(ParseNodeList, AnyNodeOrNamesInOrderOfPreference)
{
    const std::string kEmpty = "untouched";
    struct Case {
        std::string text;
        std::vector<std::string> nodes; // as read, when it is read
        bool any;
        std::string problem; // empty: read
    } cases[] = {
        {"*", {}, true, ""},
        {"b", {"b"}, false, ""},
        {"B", {"B"}, false, ""},
        {"localhost", {"localhost"}, false, ""},
        {"b,c,d", {"b", "c", "d"}, false, ""},
        {"d,C,b", {"d", "C", "b"}, false, ""},
        {"localhost,b", {"localhost", "b"}, false, ""},
        // A lone name may be as long as any name; a list fits in a description file.
        {std::string(kMaxNodeNameLength, 'n'), {std::string(kMaxNodeNameLength, 'n')}, false, ""},
        {std::string(61, 'n') + ",c", {std::string(61, 'n'), "c"}, false, ""},
        {std::string(62, 'n') + ",c", {}, false, "a list of nodes has at most 63 characters, this one 64"},
        {"", {}, false, "a node name is not empty"},
        {"b.c", {}, false, kNoWildcards},
        {"**", {}, false, kNoWildcards},
        {"b,", {}, false, "name 2 of the list of nodes is empty"},
        {",b", {}, false, "name 1 of the list of nodes is empty"},
        {"b,,c", {}, false, "name 2 of the list of nodes is empty"},
        {"b,*", {}, false, "\"*\" (any node) stands alone, not in a list of nodes"},
        {"*,b", {}, false, "\"*\" (any node) stands alone, not in a list of nodes"},
        {"b,c d", {}, false, "name 2 of the list of nodes, \"c d\": " + std::string(kNoWildcards)},
        {"b,n\xc5\x93ud", {}, false, "name 2 of the list of nodes, \"n\\xc5\\x93ud\": " + kAscii
                                          + "byte 0xc5 at offset 1 is not"},
        {"b,c,b", {}, false, "node \"b\" is named twice in the list of nodes"},
        {"b,c,B", {}, false, "node \"B\" is named twice in the list of nodes"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> nodes = {"left over"};
        bool any = !c.any;
        std::string problem = kEmpty;
        EXPECT_EQ(ParseNodeList(c.text, &nodes, &any, &problem), c.problem.empty()) << QuotedNodeName(c.text);
        EXPECT_EQ(nodes, c.nodes) << QuotedNodeName(c.text);
        EXPECT_EQ(any, c.any) << QuotedNodeName(c.text);
        EXPECT_EQ(problem, c.problem.empty() ? kEmpty : c.problem) << QuotedNodeName(c.text);
        // Without a place for the reason, the same answer.
        std::vector<std::string> again;
        EXPECT_EQ(ParseNodeList(c.text, &again, &any), c.problem.empty()) << QuotedNodeName(c.text);
        EXPECT_EQ(again, c.nodes) << QuotedNodeName(c.text);
    }
}

TEST(IsNodeChoice, AnyNodeAndListsButNoLoneName)
{
    struct Case {
        const char* node;
        bool choice;
    } cases[] = {
        {"b", false}, {"B", false}, {"", false}, {"b.c", false}, {"b c", false}, {"localhost", false},
        {"*", true},  {"b,c", true}, {",", true}, {"b*", true},  {"b,", true},   {"**", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsNodeChoice(c.node), c.choice) << c.node;
}

TEST(IsThisNode, ItsNameInAnyCaseAndLocalhost)
{
    struct Case {
        const char* node;
        bool here;
    } cases[] = {
        {"Alpha", true}, {"alpha", true}, {"ALPHA", true}, {"localhost", true}, {"LocalHost", true},
        {"alpha2", false}, {"alph", false}, {"beta", false}, {"", false}, {nullptr, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsThisNode("Alpha", c.node), c.here) << (c.node ? c.node : "(null)");
    // An empty name of this node's does not make an empty envelope field mean it.
    EXPECT_FALSE(IsThisNode("", ""));
}

TEST(QuotedNodeName, ShowsEveryByteAndCutsLongNames)
{
    struct Case {
        std::string node;
        std::string quoted;
    } cases[] = {
        {"b", "\"b\""},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"say \"hi\"\\", "\"say \\x22hi\\x22\\x5c\""},
        {std::string("\0\n\x7f\xff", 4), "\"\\x00\\x0a\\x7f\\xff\""},
        {std::string(64, 'n'), "\"" + std::string(64, 'n') + "\""},
        {std::string(65, 'n'), "\"" + std::string(64, 'n') + "\"... (65 bytes)"},
        {std::string(1 << 20, '.'), "\"" + std::string(64, '.') + "\"... (1048576 bytes)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QuotedNodeName(c.node), c.quoted);
}

TEST(ThisNodeName, KivelNodeWhenSetElseTheHostName)
{
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    std::string expectedHost = host[0] != '\0' ? host : kLocalNodeAlias;
    const char* before = std::getenv("KIVEL_NODE");
    std::string saved = before != nullptr ? before : "";

    ::setenv("KIVEL_NODE", "Chosen", 1);
    EXPECT_EQ(ThisNodeName(), "Chosen");
    ::setenv("KIVEL_NODE", "", 1);
    EXPECT_EQ(ThisNodeName(), expectedHost);
    ::unsetenv("KIVEL_NODE");
    EXPECT_EQ(ThisNodeName(), expectedHost);

    if (before != nullptr)
        ::setenv("KIVEL_NODE", saved.c_str(), 1);
}

} // namespace
