// The table of requests open on other nodes: each taken exactly once, whichever way it ends,
// and given up when its node's daemon has said nothing of it for longer than its silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "OpenRequests.h"

namespace {

using namespace kivel::relay::nodes;

class Sink : public AnswerSink {
public:
    void Answered(uint64, NodeAnswer) override {}
};

// Request n's token on the wire; far from its handle, as a drawn one is.
WireToken T(uint64 n)
{
    return {0x9e3779b97f4a7c15 * n, ~n};
}

OpenRequests::Entry EntryFor(uint64 handle, const std::string& subject, bigtime_t lastHeard, bigtime_t silence)
{
    OpenRequests::Entry entry;
    entry.handle = handle;
    entry.token = T(handle);
    entry.sink = std::make_shared<Sink>();
    entry.node = "b";
    entry.subject = subject;
    entry.lastHeard = lastHeard;
    entry.silence = silence;
    return entry;
}

std::vector<uint64> Tokens(const OpenRequests::Taken& taken)
{
    std::vector<uint64> tokens;
    for (const auto& [token, entry] : taken)
        tokens.push_back(token);
    std::sort(tokens.begin(), tokens.end());
    return tokens;
}

TEST(OpenRequests, ARequestIsTakenOnce)
{
    OpenRequests open;
    open.Add(EntryFor(1, "kivel.node.b.1", 0, 100));
    open.Add(EntryFor(2, "kivel.node.b.1", 0, 100));
    std::optional<OpenRequests::Entry> first = open.Take(T(1));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->subject, "kivel.node.b.1");
    EXPECT_FALSE(open.Take(T(1)));
    EXPECT_FALSE(open.Take(T(3)));
    EXPECT_EQ(Tokens(open.TakeAll()), (std::vector<uint64>{2}));
    EXPECT_TRUE(open.TakeAll().empty());
    EXPECT_FALSE(open.Take(T(2)));
}

// By either of its names, once: the sender's handle (a cancel) or the wire token (its answer).
TEST(OpenRequests, ARequestIsTakenOnceByEitherName)
{
    OpenRequests open;
    open.Add(EntryFor(1, "kivel.node.b", 0, 100));
    open.Add(EntryFor(2, "kivel.node.b", 0, 100));
    std::optional<OpenRequests::Entry> cancelled = open.TakeHandle(1);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->token, T(1));
    EXPECT_FALSE(open.Take(T(1)));
    EXPECT_FALSE(open.TakeHandle(1));
    // A handle is no token: only the wire token answers a request.
    EXPECT_FALSE(open.Take(WireToken{0, 2}));
    std::optional<OpenRequests::Entry> answered = open.Take(T(2));
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->handle, 2u);
    EXPECT_FALSE(open.TakeHandle(2));
    EXPECT_TRUE(open.TakeAll().empty());
}

TEST(OpenRequests, SilentPastTheirSilenceAreGivenUp)
{
    struct Case {
        const char* name;
        bigtime_t lastHeard;
        bigtime_t silence;
        bigtime_t now;
        bool givenUp;
    } cases[] = {
        {"just sent", 1000, 300, 1000, false},
        {"silent as long as it may be", 1000, 300, 1300, false},
        {"a microsecond longer", 1000, 300, 1301, true},
        {"long gone", 1000, 300, 100000, true},
        {"a clock before it was sent", 1000, 300, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenRequests open;
        open.Add(EntryFor(7, "kivel.node.b", c.lastHeard, c.silence));
        OpenRequests::Taken silent = open.TakeSilent(c.now);
        EXPECT_EQ(Tokens(silent), c.givenUp ? std::vector<uint64>{7} : std::vector<uint64>{});
        EXPECT_EQ(open.Take(T(7)).has_value(), !c.givenUp);
    }
}

TEST(OpenRequests, AHeartbeatKeepsTheRequestsItNames)
{
    OpenRequests open;
    for (uint64 token : {1, 2, 3})
        open.Add(EntryFor(token, "kivel.node.b", 0, 300));
    // Tokens not open (answered meanwhile, or never ours) are let be.
    open.Heard({T(1), T(3), T(99)}, 200, 250);
    EXPECT_EQ(Tokens(open.TakeSilent(301)), (std::vector<uint64>{2}));
    // The longer of the two silences counts: a heartbeat never shortens it.
    EXPECT_TRUE(open.TakeSilent(550).empty());
    open.Heard({T(1)}, 1000, 600);
    EXPECT_EQ(Tokens(open.TakeSilent(851)), (std::vector<uint64>{3}));
    EXPECT_TRUE(open.TakeSilent(1600).empty());
    EXPECT_EQ(Tokens(open.TakeSilent(1601)), (std::vector<uint64>{1}));
}

TEST(OpenRequests, ThoseSentToOneSubjectAreTakenTogether)
{
    OpenRequests open;
    open.Add(EntryFor(1, "kivel.node.b.1", 0, 100));
    open.Add(EntryFor(2, "kivel.node.b", 0, 100));
    open.Add(EntryFor(3, "kivel.node.b.1", 0, 100));
    open.Add(EntryFor(4, "kivel.node.c.1", 0, 100));
    OpenRequests::Taken taken = open.TakeForSubject("kivel.node.b.1");
    EXPECT_EQ(Tokens(taken), (std::vector<uint64>{1, 3}));
    for (const auto& [token, entry] : taken)
        EXPECT_EQ(entry.subject, "kivel.node.b.1");
    EXPECT_TRUE(open.TakeForSubject("kivel.node.b.1").empty());
    EXPECT_EQ(Tokens(open.TakeAll()), (std::vector<uint64>{2, 4}));
}

} // namespace
