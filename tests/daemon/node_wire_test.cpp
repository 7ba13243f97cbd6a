// What daemons of different nodes say to each other: the subjects, the tokens read out of
// reply and answer subjects that come from NATS, the subjects a server's refusal names, and
// heartbeats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <Message.h>

#include "NodeWire.h"

namespace {

using namespace kivel::relay::nodes;

const std::string kPrefix = "kivel.reply.b.00000000000000ff";

TEST(NodeWire, SubjectsOfANode)
{
    EXPECT_EQ(NodeSubject("b"), "kivel.node.b");
    EXPECT_EQ(NodeLaneSubject("b", 1), "kivel.node.b.1");
    EXPECT_EQ(NodeLaneSubject("host-a", kNodeLanes), "kivel.node.host-a.8");
    EXPECT_EQ(RosterSubject("b"), "kivel.roster.b");
    EXPECT_EQ(StatsSubject("b"), "kivel.stats.b");
    EXPECT_EQ(ReplyPrefix("b", "00000000000000ff"), kPrefix);

    struct Case {
        const char* subject;
        bool lane;
    } cases[] = {
        {"kivel.node.b.1", true},
        {"kivel.node.b.8", true},
        {"kivel.node.b.12", true},
        {"kivel.node.b", false},
        {"kivel.node.b.", false},
        {"kivel.node.b.x", false},
        {"kivel.node.b.1.2", false},
        {"kivel.node.b.1a", false},
        {"kivel.roster.b.1", false},
        {"kivel.nodes", false},
        {"kivel.node.", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsNodeLaneSubject(c.subject), c.lane) << c.subject;

    struct StatsCase {
        const char* subject;
        bool stats;
    } statsCases[] = {
        {"kivel.stats.b", true},  {"kivel.stats.host-a", true}, {"kivel.stats.", false},
        {"kivel.stats.b.1", false}, {"kivel.stats", false},       {"kivel.roster.b", false},
        {"", false},
    };
    for (const StatsCase& c : statsCases)
        EXPECT_EQ(IsStatsSubject(c.subject), c.stats) << c.subject;
}

TEST(SplitReplySubject, ReadsATokenOnlyAsThisDaemonWritesIt)
{
    struct Case {
        std::string subject;
        bool split;
        std::string prefix;
        uint64 token;
    } cases[] = {
        {kPrefix + ".1", true, kPrefix, 1},
        {kPrefix + ".0", true, kPrefix, 0},
        {kPrefix + ".18446744073709551615", true, kPrefix, UINT64_MAX},
        {"_INBOX.abc.42", true, "_INBOX.abc", 42}, // another client's: split, its prefix kept
        {kPrefix + ".18446744073709551616", false, "", 0}, // past 64 bits
        {kPrefix + ".99999999999999999999999", false, "", 0},
        {kPrefix + ".hb", false, "", 0},
        {kPrefix + ".", false, "", 0},
        {kPrefix + ".1a", false, "", 0},
        {kPrefix + ".+1", false, "", 0},
        {kPrefix + ".-1", false, "", 0},
        {kPrefix + ". 1", false, "", 0},
        {kPrefix + ".1 ", false, "", 0},
        // Another spelling of token 7 is no token: it would stand for the request that is.
        {kPrefix + ".07", false, "", 0},
        {kPrefix + ".007", false, "", 0},
        {kPrefix + ".00", false, "", 0},
        {".02", false, "", 0}, // as the fuzzer first found it
        {kPrefix + std::string(".7\0" "9", 4), false, "", 0},
        {"42", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string prefix = "untouched";
        uint64 token = 12345;
        EXPECT_EQ(SplitReplySubject(c.subject, &prefix, &token), c.split) << c.subject;
        EXPECT_EQ(prefix, c.split ? c.prefix : "untouched") << c.subject;
        EXPECT_EQ(token, c.split ? c.token : 12345u) << c.subject;
    }
}

TEST(AnswerToken, TheLinksOwnSubjectsPlainAndApart)
{
    struct Case {
        std::string subject;
        bool ours;
        uint64 token;
    } cases[] = {
        {kPrefix + ".5", true, 5},
        {kPrefix + ".5.a", true, 5},
        {kPrefix + ".5.a.a", false, 0},
        {kPrefix + ".05.a", false, 0},
        {kPrefix + ".hb", false, 0},
        {kPrefix + ".a", false, 0},
        {kPrefix + ".5.b", false, 0},
        {kPrefix + "0.5", false, 0},                       // a longer instance
        {"kivel.reply.b.00000000000000fe.5", false, 0},   // another daemon's
        {"kivel.reply.c.00000000000000ff.5.a", false, 0}, // another node's
        {kPrefix, false, 0},
        {".a", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        uint64 token = 12345;
        EXPECT_EQ(AnswerToken(c.subject, kPrefix, &token), c.ours) << c.subject;
        if (c.ours) {
            EXPECT_EQ(token, c.token) << c.subject;
        }
    }
}

TEST(AnswerSubject, ApartForADaemonsReplySubjectsAlone)
{
    struct Case {
        std::string reply;
        std::string answer;
    } cases[] = {
        {kPrefix + ".5", kPrefix + ".5.a"},
        {kPrefix + ".hb", kPrefix + ".hb"},
        {kPrefix + ".05", kPrefix + ".05"},
        {"_INBOX.abc.42", "_INBOX.abc.42"}, // not a daemon's: it listens there alone
        {"kivel.replyx.b.1.5", "kivel.replyx.b.1.5"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AnswerSubject(c.reply), c.answer) << c.reply;
}

TEST(RefusedSubject, TheSubjectInTheServersWords)
{
    struct Case {
        const char* text;
        const char* what;
        const char* subject;
    } cases[] = {
        {"Permissions Violation for Publish to \"kivel.node.c\"", "Publish to", "kivel.node.c"},
        {"Permissions Violation for Subscription to \"kivel.node.b.3\" using queue \"kiveld\"", "Subscription to",
         "kivel.node.b.3"},
        {"Permissions Violation for Publish to \"kivel.node.c\"", "Subscription to", ""},
        {"Permissions Violation for Publish to \"kivel.node.c", "Publish to", ""}, // cut short
        {"Permissions Violation for Publish to kivel.node.c", "Publish to", ""},
        {"Publish to \"\"", "Publish to", ""},
        {"", "Publish to", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RefusedSubject(c.text, c.what), c.subject) << c.text;
}

TEST(ReadHeartbeat, TheTokensAndThePeriodItsSenderSays)
{
    constexpr bigtime_t kUnsaid = 777;
    struct Case {
        const char* name;
        uint32 what;
        std::vector<int64> periods; // none: the field is missing
        std::vector<int64> open;
        bool read;
        bigtime_t period;
    } cases[] = {
        {"plain", kHeartbeat, {2000000}, {1, 2, 3}, true, 2000000},
        {"no period said", kHeartbeat, {}, {7}, true, kUnsaid},
        {"shorter than this daemon's", kHeartbeat, {100000}, {7}, true, 100000},
        {"the shortest", kHeartbeat, {kShortestHeartbeatPeriod}, {7}, true, kShortestHeartbeatPeriod},
        {"shorter than the shortest", kHeartbeat, {10}, {7}, true, kShortestHeartbeatPeriod},
        {"negative", kHeartbeat, {-5}, {7}, true, kShortestHeartbeatPeriod},
        {"longer than the longest", kHeartbeat, {INT64_MAX}, {}, true, kLongestHeartbeatPeriod},
        {"the first of several periods", kHeartbeat, {3000000, 9000000}, {7}, true, 3000000},
        {"negative tokens as they came", kHeartbeat, {1000000}, {-1}, true, 1000000},
        {"no heartbeat", 'kvrq', {1000000}, {1}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BMessage beat(c.what);
        for (int64 period : c.periods)
            beat.AddInt64(kHeartbeatPeriodField, period);
        for (int64 token : c.open)
            beat.AddInt64(kHeartbeatOpenField, token);
        std::vector<uint64> tokens;
        bigtime_t period = 0;
        ASSERT_EQ(ReadHeartbeat(beat, kUnsaid, &tokens, &period), c.read);
        if (!c.read) {
            EXPECT_TRUE(tokens.empty());
            continue;
        }
        EXPECT_EQ(period, c.period);
        std::vector<uint64> expected(c.open.begin(), c.open.end());
        EXPECT_EQ(tokens, expected);
    }
    // A period of the wrong type is none said.
    BMessage beat(kHeartbeat);
    beat.AddInt32(kHeartbeatPeriodField, 5000000);
    beat.AddInt32(kHeartbeatOpenField, 9);
    std::vector<uint64> tokens;
    bigtime_t period = 0;
    ASSERT_TRUE(ReadHeartbeat(beat, kUnsaid, &tokens, &period));
    EXPECT_EQ(period, kUnsaid);
    EXPECT_TRUE(tokens.empty());
}

TEST(NodeWire, FlattenedMessagesComeBackAsTheyWent)
{
    BMessage message('kvrq');
    message.AddString("ServerNode", "b");
    message.AddInt64(kHeartbeatOpenField, 7);
    std::string bytes = Flattened(message);
    ASSERT_FALSE(bytes.empty());
    BMessage back;
    ASSERT_TRUE(Unflattened(bytes.data(), bytes.size(), &back));
    EXPECT_EQ(Flattened(back), bytes);
    EXPECT_FALSE(Unflattened(nullptr, 0, &back));
    EXPECT_FALSE(Unflattened(bytes.data(), bytes.size() - 1, &back));
    EXPECT_FALSE(Unflattened("junk", 4, &back));
}

} // namespace
