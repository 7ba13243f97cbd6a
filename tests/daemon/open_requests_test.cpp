// The table of requests open on other nodes: each taken exactly once, whichever way it ends,
// late after about one period of its daemon's without a word of it, and given up after three.
// The period is the one the daemon that has it announced, longer or shorter than before.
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

OpenRequests::Entry EntryFor(uint64 handle, const std::string& subject, bigtime_t lastHeard, bigtime_t period,
                             const std::string& node = "b")
{
    OpenRequests::Entry entry;
    entry.handle = handle;
    entry.token = T(handle);
    entry.sink = std::make_shared<Sink>();
    entry.node = node;
    entry.canonical = node;
    entry.subject = subject;
    entry.lastHeard = lastHeard;
    entry.period = period;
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

TEST(OpenRequests, SilentForThreePeriodsAreGivenUpAndForOneAndAHalfLate)
{
    struct Case {
        const char* name;
        bigtime_t lastHeard;
        bigtime_t period;
        bigtime_t now;
        bool late;
        bool givenUp;
    } cases[] = {
        {"just sent", 1000, 100, 1000, false, false},
        {"as long as a heartbeat may be late", 1000, 100, 1150, false, false},
        {"a microsecond longer", 1000, 100, 1151, true, false},
        {"silent as long as it may be", 1000, 100, 1300, true, false},
        {"a microsecond longer still", 1000, 100, 1301, true, true},
        {"long gone", 1000, 100, 100000, true, true},
        {"a clock before it was sent", 1000, 100, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenRequests open;
        open.Add(EntryFor(7, "kivel.node.b", c.lastHeard, c.period));
        auto late = open.Late(c.now);
        EXPECT_EQ(late.count("b"), c.late ? 1u : 0u);
        if (c.late) {
            EXPECT_EQ(late["b"].since, c.lastHeard);
            EXPECT_EQ(late["b"].period, c.period);
        }
        OpenRequests::Taken silent = open.TakeSilent(c.now);
        EXPECT_EQ(Tokens(silent), c.givenUp ? std::vector<uint64>{7} : std::vector<uint64>{});
        EXPECT_EQ(open.Take(T(7)).has_value(), !c.givenUp);
    }
}

TEST(OpenRequests, ANodeIsLateSinceTheLastWordOfItsOldestLateRequest)
{
    OpenRequests open;
    open.Add(EntryFor(1, "kivel.node.b", 1000, 100));
    open.Add(EntryFor(2, "kivel.node.b", 500, 100));
    open.Add(EntryFor(3, "kivel.node.b", 1200, 100)); // not late yet
    open.Add(EntryFor(4, "kivel.node.c", 1200, 1000, "c"));
    open.Add(EntryFor(5, "kivel.node.d", 0, 100, "d"));
    auto late = open.Late(1250);
    EXPECT_EQ(late.size(), 2u);
    EXPECT_EQ(late["b"].since, 500);
    EXPECT_EQ(late["d"].since, 0);
    EXPECT_EQ(late.count("c"), 0u);
}

TEST(OpenRequests, AHeartbeatKeepsTheRequestsItNamesByItsPeriod)
{
    OpenRequests open;
    for (uint64 token : {1, 2, 3})
        open.Add(EntryFor(token, "kivel.node.b", 0, 100));
    open.Add(EntryFor(4, "kivel.node.c", 0, 100, "c"));
    // Tokens not open (answered meanwhile, or never ours) are let be; a period not said keeps
    // theirs; each node heard is told once.
    EXPECT_EQ(open.Heard({T(1), T(3), T(99), T(4)}, 0, 250), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(Tokens(open.TakeSilent(301)), (std::vector<uint64>{2}));
    EXPECT_TRUE(open.Heard({T(99)}, 100, 300).empty());
    // The serving daemon's period counts, longer or shorter than what the request went by.
    open.Heard({T(1)}, 1000, 300);
    open.Heard({T(3)}, 50, 300);
    EXPECT_TRUE(open.TakeSilent(450).empty());
    EXPECT_EQ(Tokens(open.TakeSilent(551)), (std::vector<uint64>{3, 4}));
    EXPECT_TRUE(open.TakeSilent(3300).empty());
    EXPECT_EQ(Tokens(open.TakeSilent(3301)), (std::vector<uint64>{1}));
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
