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

OpenRequests::Entry EntryFor(const std::string& subject, bigtime_t lastHeard, bigtime_t period,
                             const std::string& node = "b")
{
    OpenRequests::Entry entry;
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
    open.Add(1, EntryFor("kivel.node.b.1", 0, 100));
    open.Add(2, EntryFor("kivel.node.b.1", 0, 100));
    std::optional<OpenRequests::Entry> first = open.Take(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->subject, "kivel.node.b.1");
    EXPECT_FALSE(open.Take(1));
    EXPECT_FALSE(open.Take(3));
    EXPECT_EQ(Tokens(open.TakeAll()), (std::vector<uint64>{2}));
    EXPECT_TRUE(open.TakeAll().empty());
    EXPECT_FALSE(open.Take(2));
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
        open.Add(7, EntryFor("kivel.node.b", c.lastHeard, c.period));
        auto late = open.Late(c.now);
        EXPECT_EQ(late.count("b"), c.late ? 1u : 0u);
        if (c.late) {
            EXPECT_EQ(late["b"].since, c.lastHeard);
            EXPECT_EQ(late["b"].period, c.period);
        }
        OpenRequests::Taken silent = open.TakeSilent(c.now);
        EXPECT_EQ(Tokens(silent), c.givenUp ? std::vector<uint64>{7} : std::vector<uint64>{});
        EXPECT_EQ(open.Take(7).has_value(), !c.givenUp);
    }
}

TEST(OpenRequests, ANodeIsLateSinceTheLastWordOfItsOldestLateRequest)
{
    OpenRequests open;
    open.Add(1, EntryFor("kivel.node.b", 1000, 100));
    open.Add(2, EntryFor("kivel.node.b", 500, 100));
    open.Add(3, EntryFor("kivel.node.b", 1200, 100)); // not late yet
    open.Add(4, EntryFor("kivel.node.c", 1200, 1000, "c"));
    open.Add(5, EntryFor("kivel.node.d", 0, 100, "d"));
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
        open.Add(token, EntryFor("kivel.node.b", 0, 100));
    open.Add(4, EntryFor("kivel.node.c", 0, 100, "c"));
    // Tokens not open (answered meanwhile, or never ours) are let be; a period not said keeps
    // theirs; each node heard is told once.
    EXPECT_EQ(open.Heard({1, 3, 99, 4}, 0, 250), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(Tokens(open.TakeSilent(301)), (std::vector<uint64>{2}));
    EXPECT_TRUE(open.Heard({99}, 100, 300).empty());
    // The serving daemon's period counts, longer or shorter than what the request went by.
    open.Heard({1}, 1000, 300);
    open.Heard({3}, 50, 300);
    EXPECT_TRUE(open.TakeSilent(450).empty());
    EXPECT_EQ(Tokens(open.TakeSilent(551)), (std::vector<uint64>{3, 4}));
    EXPECT_TRUE(open.TakeSilent(3300).empty());
    EXPECT_EQ(Tokens(open.TakeSilent(3301)), (std::vector<uint64>{1}));
}

TEST(OpenRequests, ThoseSentToOneSubjectAreTakenTogether)
{
    OpenRequests open;
    open.Add(1, EntryFor("kivel.node.b.1", 0, 100));
    open.Add(2, EntryFor("kivel.node.b", 0, 100));
    open.Add(3, EntryFor("kivel.node.b.1", 0, 100));
    open.Add(4, EntryFor("kivel.node.c.1", 0, 100));
    OpenRequests::Taken taken = open.TakeForSubject("kivel.node.b.1");
    EXPECT_EQ(Tokens(taken), (std::vector<uint64>{1, 3}));
    for (const auto& [token, entry] : taken)
        EXPECT_EQ(entry.subject, "kivel.node.b.1");
    EXPECT_TRUE(open.TakeForSubject("kivel.node.b.1").empty());
    EXPECT_EQ(Tokens(open.TakeAll()), (std::vector<uint64>{2, 4}));
}

} // namespace
