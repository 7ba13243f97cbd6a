// The request budget: what the daemon holds for unanswered requests, per server and in all,
// each cap exactly where RelayProtocol.h puts it, and every share given back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RelayProtocol.h"
#include "RequestBudget.h"

namespace {

using kivel::relay::RequestBudget;
using namespace kivel::relay;

constexpr size_t kMiB = 1024 * 1024;

struct Counts {
    size_t requests;
    size_t bytes;
    bool operator==(const Counts&) const = default;
};

Counts Of(const RequestBudget::Usage& usage)
{
    return {usage.requests.load(), usage.bytes.load()};
}

TEST(RequestBudget, EachCapHoldsAtItsLimitAndRefusesPastIt)
{
    // Each case fills the budget with `charges` of `bytes` over `servers` servers, all of which
    // must fit, then asks for one more request of `lastBytes` for the server `lastServer`.
    struct Case {
        const char* name;
        size_t servers;
        size_t charges; // per server
        size_t bytes;
        size_t lastServer;
        size_t lastBytes;
        const char* refusal; // empty: it fits
    } cases[] = {
        {"requests of one server", 1, kMaxOpenRequestsPerServer - 1, 0, 0, 0, ""},
        {"past the requests of one server", 1, kMaxOpenRequestsPerServer, 0, 0, 0, "16384 requests wait for it already"},
        {"another server meanwhile", 1, kMaxOpenRequestsPerServer, 0, 1, 0, ""},
        {"bytes of one server", 1, 1, kMaxOpenBytesPerServer - 1, 0, 1, ""},
        {"past the bytes of one server", 1, 1, kMaxOpenBytesPerServer, 0, 1,
         "the requests waiting for it hold 64 MiB already"},
        {"one request larger than a server's cap", 0, 0, 0, 0, kMaxOpenBytesPerServer + 1,
         "the requests waiting for it hold 64 MiB already"},
        {"requests in all", 4, kMaxOpenRequests / 4, 0, 3, 0, "16384 requests wait for it already"},
        {"past the requests in all", 4, kMaxOpenRequests / 4, 0, 4, 0,
         "the relay daemon has 65536 requests open already"},
        {"bytes in all", 4, 1, 64 * kMiB, 4, 0, ""},
        {"past the bytes in all", 4, 1, 64 * kMiB, 4, 1, "the requests open in the relay daemon hold 256 MiB already"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestBudget budget;
        std::vector<std::shared_ptr<RequestBudget::Usage>> servers;
        for (size_t i = 0; i <= std::max(c.servers, c.lastServer); ++i)
            servers.push_back(budget.ServerUsage("application/x-server-" + std::to_string(i)));
        std::vector<RequestBudget::Charge> held;
        std::string refusal;
        for (size_t s = 0; s < c.servers; ++s) {
            for (size_t i = 0; i < c.charges; ++i) {
                held.push_back(budget.Take(servers[s], c.bytes, &refusal));
                ASSERT_TRUE(held.back()) << refusal;
            }
        }
        Counts before = Of(*servers[c.lastServer]);
        RequestBudget::Charge last = budget.Take(servers[c.lastServer], c.lastBytes, &refusal);
        if (*c.refusal == '\0') {
            EXPECT_TRUE(last) << refusal;
            EXPECT_EQ(Of(*servers[c.lastServer]), (Counts{before.requests + 1, before.bytes + c.lastBytes}));
        } else {
            EXPECT_FALSE(last);
            EXPECT_EQ(refusal, c.refusal);
            // A refusal at any cap takes back what the caps before it had counted.
            EXPECT_EQ(Of(*servers[c.lastServer]), before);
        }
    }
}

TEST(RequestBudget, ARefusalAtTheDaemonsCapsLeavesTheServerAsItWas)
{
    RequestBudget budget;
    std::vector<RequestBudget::Charge> held;
    std::string refusal;
    for (int s = 0; s < 4; ++s) {
        auto server = budget.ServerUsage("application/x-full-" + std::to_string(s));
        held.push_back(budget.Take(server, kMaxOpenBytesPerServer, &refusal));
        ASSERT_TRUE(held.back());
    }
    auto other = budget.ServerUsage("application/x-other");
    RequestBudget::Charge refused = budget.Take(other, 1, &refusal);
    ASSERT_FALSE(refused);
    EXPECT_EQ(Of(*other), (Counts{0, 0}));
    // One share given back, the same request fits.
    held.pop_back();
    RequestBudget::Charge fits = budget.Take(other, 1, &refusal);
    EXPECT_TRUE(fits);
    EXPECT_EQ(Of(*other), (Counts{1, 1}));
}

TEST(RequestBudget, ChargesGiveTheirShareBackOnceWhereverTheyAreMoved)
{
    RequestBudget budget;
    auto server = budget.ServerUsage("application/x-server");
    std::string refusal;
    {
        RequestBudget::Charge first = budget.Take(server, 100, &refusal);
        RequestBudget::Charge second = budget.Take(server, 10, &refusal);
        EXPECT_EQ(Of(*server), (Counts{2, 110}));

        RequestBudget::Charge moved(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_TRUE(moved);
        EXPECT_EQ(Of(*server), (Counts{2, 110}));

        // Assigned over, a charge gives its own share back first.
        moved = std::move(second);
        EXPECT_EQ(Of(*server), (Counts{1, 10}));
        RequestBudget::Charge& same = moved;
        moved = std::move(same);
        EXPECT_EQ(Of(*server), (Counts{1, 10}));
    }
    EXPECT_EQ(Of(*server), (Counts{0, 0}));
}

TEST(RequestBudget, OneUsageForASignatureWhileAnyoneHoldsIt)
{
    RequestBudget budget;
    auto first = budget.ServerUsage("application/x-server");
    auto again = budget.ServerUsage("application/x-server");
    EXPECT_EQ(first.get(), again.get());
    EXPECT_NE(budget.ServerUsage("application/x-other").get(), first.get());

    std::string refusal;
    RequestBudget::Charge charge = budget.Take(first, 5, &refusal);
    first.reset();
    again.reset();
    // The charge holds it: the next loop to ask shares its count.
    EXPECT_EQ(Of(*budget.ServerUsage("application/x-server")), (Counts{1, 5}));
    charge = {};
    EXPECT_EQ(Of(*budget.ServerUsage("application/x-server")), (Counts{0, 0}));

    // Many servers come and go; the ones nobody holds are swept, those held are kept.
    auto kept = budget.ServerUsage("application/x-kept");
    RequestBudget::Charge keptCharge = budget.Take(kept, 7, &refusal);
    kept.reset();
    for (int i = 0; i < 1000; ++i)
        budget.ServerUsage("application/x-passing-" + std::to_string(i));
    EXPECT_EQ(Of(*budget.ServerUsage("application/x-kept")), (Counts{1, 7}));
}

} // namespace
