// Node names: which names mean this node, which may travel to another node as a part of a
// NATS subject, their one canonical form, and how they are quoted in reasons and the log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "NodeName.h"
#include "RelayProtocol.h"

namespace {

using namespace kivel::relay;

const char* const kNoWildcards = "a node name holds no '.', '*', '>', white space or control characters";

TEST(CheckNodeName, RefusesWhatWouldWidenOrEndASubject)
{
    struct Case {
        std::string node;
        const char* problem; // empty: a good name
    } cases[] = {
        {"b", ""},
        {"Host-7_x", ""},
        {"caf\xc3\xa9", ""},            // bytes past ASCII are no part of NATS's syntax
        {"~!@#$%^&()+=,;:'\"", ""},
        {std::string(kMaxNodeNameLength, 'n'), ""},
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
        EXPECT_EQ(CheckNodeName(c.node, &problem), *c.problem == '\0') << QuotedNodeName(c.node);
        EXPECT_EQ(problem, *c.problem == '\0' ? "untouched" : c.problem) << QuotedNodeName(c.node);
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
