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

// The reply prefix of node b's daemon whose instance is 00000000000000ff. It ends without a dot,
// so the cases below add the dot and the token themselves.
const std::string kPrefix = "kivel.reply.b.00000000000000ff";

// The subjects are compared with literal text because daemons on different nodes must spell them
// alike: a changed spelling here would keep a daemon from meeting those that still use the old
// one.
TEST(NodeWire, SubjectsOfANode)
{
    EXPECT_EQ(NodeSubject("b"), "kivel.node.b");
    // The signature travels as the hex of its lowered bytes: x is 78, / is 2f and Y, folded to y,
    // is 79. The lane follows after a dash.
    EXPECT_EQ(NodeLaneSubject("b", "x/Y", 1), "kivel.node.b.782f79-1");
    // The literal 8 ties this line to kNodeLanes, so changing the number of lanes means changing
    // the expected subject too.
    EXPECT_EQ(NodeLaneSubject("host-a", "a", kNodeLanes), "kivel.node.host-a.61-8");
    EXPECT_EQ(AnyLaneSubject("x/Y", 3), "kivel.any.782f79-3");
    EXPECT_EQ(RosterSubject("b"), "kivel.roster.b");
    EXPECT_EQ(StatsSubject("b"), "kivel.stats.b");
    EXPECT_EQ(ReplyPrefix("b", "00000000000000ff"), kPrefix);

    // A lane subject is judged by its shape: one node token, then pairs of lowercase hex digits, a
    // dash and a decimal lane. Lane 12 passes although NodeLaneSubject is used here with lanes up
    // to 8, so the check does not hold a lane to kNodeLanes.
    struct Case {
        const char* subject;
        bool lane;
    } cases[] = {
        {"kivel.node.b.61-1", true},
        {"kivel.node.b.782f79-8", true},
        {"kivel.node.b.61-12", true},
        {"kivel.node.b.1", false}, // no signature
        {"kivel.node.b.6-1", false}, // half a byte
        {"kivel.node.b.61-", false},
        {"kivel.node.b.-1", false},
        {"kivel.node.b.6A-1", false}, // one spelling only
        {"kivel.node.b.61-1x", false},
        {"kivel.node.b.61-1.2", false},
        {"kivel.node..61-1", false},
        {"kivel.any.61-1", false},
        {"kivel.node.b", false},
        {"kivel.node.b.", false},
        {"kivel.node.b.x", false},
        {"kivel.roster.b.1", false},
        {"kivel.nodes", false},
        {"kivel.node.", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsNodeLaneSubject(c.subject), c.lane) << c.subject;

    // Each subject goes through both checks, so a row also shows that they do not overlap.
    // "kivel.any.61" has no lane and is neither, and "kivel.node.b.61-1" is a lane of a node,
    // hence not plain.
    struct AnyCase {
        const char* subject;
        bool any;
        bool plain;
    } anyCases[] = {
        {"kivel.any.61-1", true, false},
        {"kivel.any.782f79-8", true, false},
        {"kivel.any.61", false, false},
        {"kivel.any.61-1.a", false, false},
        {"kivel.any.", false, false},
        {"kivel.node.b.61-1", false, false},
        {"kivel.node.b", false, true},
        {"kivel.node.host-a", false, true},
        {"kivel.node.", false, false},
        {"kivel.nodes", false, false},
    };
    for (const AnyCase& c : anyCases) {
        EXPECT_EQ(IsAnyLaneSubject(c.subject), c.any) << c.subject;
        EXPECT_EQ(IsPlainNodeSubject(c.subject), c.plain) << c.subject;
    }
}

// A signature is one token whatever it holds, in one spelling for all the ways its letters
// may be cased.
TEST(NodeWire, SignatureTokens)
{
    // Every byte becomes two hex digits, so dots, wildcards and blanks in a signature cannot split
    // or widen the subject: "x.Y*>" gives 78 2e 79 2a 3e. The row with a zero byte passes its
    // length, as a plain literal would end before that byte.
    struct Case {
        std::string signature;
        std::string token;
    } cases[] = {
        {"a", "61"},
        {"A", "61"},
        {"x.Y*>", "782e792a3e"},
        {"a b\t", "61206209"},
        {std::string("\xff\x00", 2), "ff00"},
        {"\xc3\x89", "c389"}, // not folded: bytes past ASCII compare as they are
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SignatureToken(c.signature), c.token) << c.signature;
    // Signatures that differ only in the case of ASCII letters must share a lane subject, or
    // requests for one application would go out on different subjects.
    EXPECT_EQ(NodeLaneSubject("b", "application/X-Echo", 2), NodeLaneSubject("b", "APPLICATION/x-echo", 2));

    // Exactly one token, not empty, must follow "kivel.stats."; a second one, as in
    // "kivel.stats.b.1", makes it another subject.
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

// The text of kTokenValue: 16 hex digits for each half, the first half first, so 0xff is padded to
// 00000000000000ff. Change the two together.
const std::string kToken = "0123456789abcdef00000000000000ff";
constexpr WireToken kTokenValue = {0x0123456789abcdef, 0xff};

TEST(WireToken, DrawnAtRandomAndWrittenInOneSpelling)
{
    EXPECT_EQ(TokenText(kTokenValue), kToken);
    // Leading zeros are kept, so a token has 32 digits whatever its value.
    EXPECT_EQ(TokenText(WireToken{}), std::string(32, '0'));
    EXPECT_EQ(TokenText(WireToken{UINT64_MAX, UINT64_MAX}), std::string(32, 'f'));
    // Two drawn tokens differ, and each reads back as itself.
    WireToken first = NewWireToken();
    WireToken second = NewWireToken();
    EXPECT_NE(first, second);
    // The drawn tokens change from run to run; the fixed one adds a half with leading zeros to
    // each round trip.
    for (const WireToken& token : {first, second, kTokenValue}) {
        WireToken back;
        // An assertion, since comparing a token that was not read would only add a misleading
        // second failure.
        ASSERT_TRUE(ReadToken(TokenText(token), &back));
        EXPECT_EQ(back, token);
    }
    // The same length as the instance in kPrefix.
    EXPECT_EQ(RandomInstance().size(), 16u);
    EXPECT_NE(RandomInstance(), RandomInstance());
}

TEST(SplitReplySubject, ReadsATokenOnlyAsThisDaemonWritesIt)
{
    // The subject is split at its last dot, and what follows must be exactly 32 lowercase hex
    // digits. So a trailing ".a" fails though a good token stands before it, and kToken alone
    // fails for want of a prefix. The row with a zero byte in place of the sixth digit keeps the
    // length at 32, so a length check alone would not refuse it.
    struct Case {
        std::string subject;
        bool split;
        std::string prefix;
    } cases[] = {
        {kPrefix + "." + kToken, true, kPrefix},
        {"_INBOX.abc." + kToken, true, "_INBOX.abc"}, // another client's: split, its prefix kept
        // Another spelling of the token is no token: it would stand for the request that is.
        {kPrefix + ".0123456789ABCDEF00000000000000FF", false, ""},
        {kPrefix + ".0123456789abcdef00000000000000f", false, ""},   // a digit short
        {kPrefix + ".0123456789abcdef00000000000000ff0", false, ""}, // a digit more
        {kPrefix + ".00123456789abcdef00000000000000ff", false, ""},
        {kPrefix + ".0123456789abcdef00000000000000fg", false, ""},
        {kPrefix + ". 123456789abcdef00000000000000ff", false, ""},
        {kPrefix + "." + kToken + " ", false, ""},
        {kPrefix + "." + kToken + ".a", false, ""},
        // A daemon of an older version counted its tokens.
        {kPrefix + ".1", false, ""},
        {kPrefix + ".18446744073709551615", false, ""},
        {kPrefix + ".hb", false, ""},
        {kPrefix + ".m", false, ""},
        {kPrefix + ".", false, ""},
        {kPrefix + "." + kToken.substr(0, 5) + std::string(1, '\0') + kToken.substr(6), false, ""},
        {kToken, false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        // Both outputs start with values no row expects, which shows that a refused subject leaves
        // them as they were.
        std::string prefix = "untouched";
        WireToken token{1, 2};
        EXPECT_EQ(SplitReplySubject(c.subject, &prefix, &token), c.split) << c.subject;
        EXPECT_EQ(prefix, c.split ? c.prefix : "untouched") << c.subject;
        EXPECT_EQ(token, c.split ? kTokenValue : (WireToken{1, 2})) << c.subject;
    }
}

TEST(AnswerToken, TheLinksOwnSubjectsAlone)
{
    // Unlike SplitReplySubject, which hands back whatever prefix it finds, this one takes only the
    // given prefix followed by a dot. In the row with the longer instance the subject still begins
    // with kPrefix, but a 0 stands where the dot should be.
    struct Case {
        std::string subject;
        bool ours;
    } cases[] = {
        {kPrefix + "." + kToken, true},
        {kPrefix + "." + kToken + ".a", false}, // answers come on the reply subject itself
        {kPrefix + ".hb", false},
        {kPrefix + ".m", false},
        {kPrefix + ".5", false},
        {kPrefix + "0." + kToken, false},                       // a longer instance
        {"kivel.reply.b.00000000000000fe." + kToken, false},   // another daemon's
        {"kivel.reply.c.00000000000000ff." + kToken, false},   // another node's
        {kPrefix, false},
        {kToken, false},
        {"", false},
    };
    for (const Case& c : cases) {
        // As above, a subject that is not this link's must leave the token at {1, 2}.
        WireToken token{1, 2};
        EXPECT_EQ(AnswerToken(c.subject, kPrefix, &token), c.ours) << c.subject;
        EXPECT_EQ(token, c.ours ? kTokenValue : (WireToken{1, 2})) << c.subject;
    }
}

TEST(RefusedSubject, TheSubjectInTheServersWords)
{
    // The words in "what" pick the kind of refusal, so a refused publish gives nothing when a
    // subscription is asked about. The subject is the first quoted text after them, not the queue
    // name quoted later; with no closed quotes the result is empty.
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
    // The period the caller offers for a heartbeat that says none. It comes back unchanged, and no
    // row announces 777, so the result shows which source was used.
    constexpr bigtime_t kUnsaid = 777;
    // Tokens two and three have halves with the top bit set, so a conversion that loses or spreads
    // that bit would show.
    const WireToken one{1, 2}, two{UINT64_MAX, 0}, three{0x8000000000000000, 0x7f};
    struct Case {
        const char* name;
        uint32 what;
        // Each value is added to the same field in turn, so two values make an array of which only
        // the first counts.
        std::vector<int64> periods; // none: the field is missing
        std::vector<WireToken> open;
        bool read;
        // The period after it is held to the limits: 10 and -5 both rise to
        // kShortestHeartbeatPeriod, INT64_MAX falls to kLongestHeartbeatPeriod, and 100000 passes
        // as it is.
        bigtime_t period;
    } cases[] = {
        {"plain", kHeartbeat, {2000000}, {one, two, three}, true, 2000000},
        {"no period said", kHeartbeat, {}, {one}, true, kUnsaid},
        {"shorter than this daemon's", kHeartbeat, {100000}, {one}, true, 100000},
        {"the shortest", kHeartbeat, {kShortestHeartbeatPeriod}, {one}, true, kShortestHeartbeatPeriod},
        {"shorter than the shortest", kHeartbeat, {10}, {one}, true, kShortestHeartbeatPeriod},
        {"negative", kHeartbeat, {-5}, {one}, true, kShortestHeartbeatPeriod},
        {"longer than the longest", kHeartbeat, {INT64_MAX}, {}, true, kLongestHeartbeatPeriod},
        {"the first of several periods", kHeartbeat, {3000000, 9000000}, {one}, true, 3000000},
        {"no heartbeat", 'kvrq', {1000000}, {one}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BMessage beat(c.what);
        for (int64 period : c.periods)
            beat.AddInt64(kHeartbeatPeriodField, period);
        for (const WireToken& token : c.open)
            AddHeartbeatToken(&beat, token);
        std::vector<WireToken> tokens;
        bigtime_t period = 0;
        ASSERT_EQ(ReadHeartbeat(beat, kUnsaid, &tokens, &period), c.read);
        // A message with another code yields no tokens even though it carries one in the
        // heartbeat's field; its period is not looked at.
        if (!c.read) {
            EXPECT_TRUE(tokens.empty());
            continue;
        }
        EXPECT_EQ(period, c.period);
        // The vectors are compared whole, so the tokens must come back in the order they were
        // added.
        EXPECT_EQ(tokens, c.open);
    }
    // A period of the wrong type is none said; a token of the wrong type or size, or an older
    // daemon's counted one, is none.
    BMessage beat(kHeartbeat);
    // 5000000 as an int32 differs from kUnsaid, so reading it despite its type would fail the
    // check on the period below.
    beat.AddInt32(kHeartbeatPeriodField, 5000000);
    beat.AddInt64(kHeartbeatOpenField, 9);
    char shortToken[15] = {};
    beat.AddData(kHeartbeatOpenField, B_RAW_TYPE, shortToken, sizeof shortToken);
    std::vector<WireToken> tokens;
    bigtime_t period = 0;
    // Fields that cannot be used do not spoil the heartbeat: it still reads as one, with the
    // fallback period and no tokens.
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
    // Flattening the copy again compares the code and both fields at once, without reading them
    // one by one.
    EXPECT_EQ(Flattened(back), bytes);
    EXPECT_FALSE(Unflattened(nullptr, 0, &back));
    // One byte short must be refused, so a message cut on its way is not taken for a whole one.
    EXPECT_FALSE(Unflattened(bytes.data(), bytes.size() - 1, &back));
    EXPECT_FALSE(Unflattened("junk", 4, &back));
}

} // namespace
