// kivel stats with a relay daemon and a server running: what the daemon counted for the calls
// the test made, as a table, as JSON and as one key's histogram, and the ways it fails.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "RelayFixture.h"
#include "RelayProtocol.h"
#include "ToolRun.h"

namespace {

using namespace kivel::test;
using nlohmann::json;

// A server is started only under kEcho. Calls to kNobody find none and exit with 69, which gives
// the tests a key that holds nothing but errors.
constexpr const char* kEcho = "application/x-vnd.kivel-test-stats-echo";
constexpr const char* kNobody = "application/x-vnd.kivel-test-stats-nobody";
constexpr int kSlowMs = 40;

// The calls every test here counts: 4 answered 'ECHO', 2 'SLOW' answered after kSlowMs, and 1
// for a server that does not run.
void MakeTraffic()
{
    // Each call is a tool run of its own, so the daemon sees separate clients. A failed ASSERT
    // leaves only this helper, which has to return void for it; the calling test goes on and then
    // fails on its counts.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(RunTool({"call", kEcho, "ECHO", "n:int32=" + std::to_string(i)}).status, 0);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(RunTool({"call", kEcho, "SLOW", "ms:int32=" + std::to_string(kSlowMs)}).status, 0);
    // The call fails for its caller, yet the daemon counts it as a request and an error under
    // kNobody's own key.
    ASSERT_EQ(RunTool({"call", kNobody, "ECHO"}).status, 69);
}

// Both parts of the key are needed: kEcho has rows for two codes, and 'ECHO' was sent to two
// signatures. The pointer goes into `rows`, so it holds only while that value lives unchanged;
// nullptr means no such row.
const json* RowFor(const json& rows, const std::string& signature, const std::string& code)
{
    for (const json& row : rows) {
        if (row["signature"] == signature && row["code"] == code)
            return &row;
    }
    return nullptr;
}

TEST(ToolStats, CountsEachKeyWithItsErrorsAndRoundTrips)
{
    RelaySystem relay;
    relay.StartServer(kEcho);
    MakeTraffic();

    ToolResult result = RunTool({"stats", "--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    json rows = json::parse(result.out);
    ASSERT_TRUE(rows.is_array());
    // Seven calls fall into three keys: kEcho with 'ECHO', kEcho with 'SLOW' and kNobody with
    // 'ECHO'. The stats request itself adds no row.
    ASSERT_EQ(rows.size(), 3u) << result.out;

    const json* echo = RowFor(rows, kEcho, "ECHO");
    ASSERT_NE(echo, nullptr) << result.out;
    EXPECT_EQ((*echo)["code_value"], static_cast<int64>('ECHO'));
    EXPECT_EQ((*echo)["requests"], 4);
    EXPECT_EQ((*echo)["answers"], 4);
    EXPECT_EQ((*echo)["errors"], 0);
    EXPECT_EQ((*echo)["in_flight"], 0);
    EXPECT_EQ((*echo)["overflow"], false);
    EXPECT_GT((*echo)["bytes_in"], 0);
    EXPECT_GT((*echo)["bytes_out"], 0);
    // The rate depends on how long the daemon has run, so only its sign can be checked.
    EXPECT_GT((*echo)["rate"], 0.0);
    EXPECT_TRUE((*echo)["errors_by_status"].empty());

    const json* slow = RowFor(rows, kEcho, "SLOW");
    ASSERT_NE(slow, nullptr) << result.out;
    EXPECT_EQ((*slow)["requests"], 2);
    EXPECT_EQ((*slow)["answers"], 2);
    // The server waits kSlowMs for each: no round trip is shorter, none much longer.
    EXPECT_GE((*slow)["p50_us"], kSlowMs * 1000);
    EXPECT_GE((*slow)["max_us"], (*slow)["p99_us"]);
    EXPECT_GE((*slow)["p99_us"], (*slow)["p50_us"]);
    // The upper bound is loose, 40 * 1000 * 20 = 800000 microseconds, so that a busy machine does
    // not fail the test while a wrong unit would.
    EXPECT_LT((*slow)["p50_us"], kSlowMs * 1000 * 20);

    const json* nobody = RowFor(rows, kNobody, "ECHO");
    ASSERT_NE(nobody, nullptr) << result.out;
    EXPECT_EQ((*nobody)["requests"], 1);
    EXPECT_EQ((*nobody)["answers"], 0);
    EXPECT_EQ((*nobody)["errors"], 1);
    ASSERT_EQ((*nobody)["errors_by_status"].size(), 1u);
    EXPECT_EQ((*nobody)["errors_by_status"][0]["status"], kivel::relay::kNoServerStatus);
    EXPECT_EQ((*nobody)["errors_by_status"][0]["count"], 1);

    // The same as text, and filtered.
    ToolResult text = RunTool({"stats"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(std::regex_search(text.out, std::regex("^NODE +SIGNATURE +CODE +REQUESTS +RATE/S +ERRORS +INFLIGHT "
                                                       "+P50 +P99\n")))
        << text.out;
    // The numbers after the code are requests, rate, errors and in flight: 1, whatever the rate
    // is, 1 and 0. The pattern stops before the percentiles.
    std::regex nobodyRow(std::string("\n\\S+ +") + kNobody + " +ECHO +1 +[0-9.]+ +1 +0 ");
    EXPECT_TRUE(std::regex_search(text.out, nobodyRow))
        << text.out;
    // The header and one line for each of the three keys.
    EXPECT_EQ(LineCount(text.out), 4u) << text.out;
    // The pattern is in capitals and the signature is not, so this also checks that case is
    // ignored. The code is accepted in quotes here and bare in the 'LATE' test. Without the legend
    // only the one matching row is left.
    ToolResult bare = RunTool({"stats", "--no-legend", "--signature", "*STATS-ECHO", "--code", "'SLOW'"});
    ASSERT_EQ(bare.status, 0) << bare.err;
    EXPECT_EQ(LineCount(bare.out), 1u) << bare.out;
    EXPECT_TRUE(std::regex_search(bare.out, std::regex(std::string(" ") + kEcho + " +SLOW +2 "))) << bare.out;
}

// The server holds 'LATE' until its next request: counted as in flight until then.
TEST(ToolStats, ARequestNotAnsweredYetIsInFlight)
{
    RelaySystem relay;
    relay.StartServer(kEcho);
    // The LATE row once it shows `answers`; asked again while the daemon has not got that far.
    auto late = [](int answers) {
        json row;
        bigtime_t deadline = system_time() + 10000000;
        do {
            ToolResult result = RunTool({"stats", "--json", "--code", "LATE"});
            EXPECT_EQ(result.status, 0) << result.err;
            json rows = json::parse(result.out);
            // The size is tested first, since the list is empty until the daemon has counted the
            // request.
            if (rows.size() == 1 && rows[0]["requests"] == 1 && rows[0]["answers"] == answers)
                return rows[0];
            // Kept outside the loop's scope for the failure message, which prints the last rows
            // seen.
            row = rows;
            snooze(20000);
        } while (system_time() < deadline);
        ADD_FAILURE() << "never " << answers << " answers: " << row.dump();
        // A null value lets the caller go on: looking up a field in it gives null, which equals no
        // number, so the EXPECT fails instead of the process.
        return json();
    };
    ASSERT_EQ(RunTool({"call", "--no-reply", kEcho, "LATE"}).status, 0);
    json held = late(0);
    EXPECT_EQ(held["in_flight"], 1);
    EXPECT_EQ(held["errors"], 0);
    // This 'ECHO' is the next request that makes the server answer 'LATE'. It has a row of its
    // own, which the --code filter in late() keeps out.
    ASSERT_EQ(RunTool({"call", kEcho, "ECHO"}).status, 0);
    json answered = late(1);
    EXPECT_EQ(answered["in_flight"], 0);
}

TEST(ToolStats, HistogramDrawsOneKey)
{
    RelaySystem relay;
    relay.StartServer(kEcho);
    MakeTraffic();
    // Signature and code together narrow the three keys to the single one that --histogram
    // accepts.
    const std::vector<std::string> one = {"stats", "--signature", kEcho, "--code", "SLOW", "--histogram"};

    ToolResult drawn = RunTool(one);
    ASSERT_EQ(drawn.status, 0) << drawn.err;
    std::regex summary(std::string("^") + kEcho + " 'SLOW' on node \"[^\"]+\": 2 round trips, min [0-9.]+ms, p50 ");
    EXPECT_TRUE(std::regex_search(drawn.out, summary))
        << drawn.out;
    EXPECT_TRUE(std::regex_search(drawn.out, std::regex("\n *FROM +TO +COUNT +BAR\n"))) << drawn.out;
    // Both in one bar, full width, or in two.
    EXPECT_TRUE(std::regex_search(drawn.out, std::regex(" (2 +#{40}|1 +#{40})\n"))) << drawn.out;

    std::vector<std::string> asJson = one;
    asJson.push_back("--json");
    ToolResult data = RunTool(asJson);
    ASSERT_EQ(data.status, 0) << data.err;
    json lines = json::parse(data.out);
    int64 total = 0;
    double shares = 0;
    for (const json& line : lines) {
        EXPECT_LT(line["low_us"], line["high_us"]);
        // The upper edge is checked, not the lower: a bar that holds 40000 may begin below it, but
        // none may end before the shortest possible round trip.
        EXPECT_GE(line["high_us"], kSlowMs * 1000);
        total += line["count"].get<int64>();
        shares += line["share"].get<double>();
    }
    EXPECT_EQ(total, 2);
    // One bar has the share 1.0, two bars have 0.5 each; either way the shares add up to 1.
    EXPECT_DOUBLE_EQ(shares, 1.0);

    // These run against the same daemon, so its three counted keys are what "3 match" refers to.
    // Too many keys is a usage error, 64, and no key at all is 66.
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string error;
    } cases[] = {
        {{"stats", "--histogram"}, 64, "kivel stats: --histogram draws one key, and 3 match"},
        {{"stats", "--histogram", "--signature", "*nothing*"}, 66, "kivel stats: --histogram: nothing counted matches"},
    };
    for (const Case& c : cases) {
        ToolResult result = RunTool(c.arguments);
        EXPECT_EQ(result.status, c.status) << result.err;
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(result.err.rfind(c.error, 0), 0u) << result.err;
        EXPECT_EQ(LineCount(result.err), 1u) << result.err;
        EXPECT_TRUE(result.out.empty()) << result.out;
    }
}

TEST(ToolStats, FailsWithWhatStandsInTheWay)
{
    // `daemon` holds the options the relay daemon is started with, `arguments` those of the tool.
    // Each case gets a fresh daemon, gone before the next one starts. The last message stops at
    // the quote because the node's name is not fixed here.
    struct Case {
        std::vector<std::string> daemon;
        std::vector<std::string> arguments;
        int status;
        std::string error;
    } cases[] = {
        {{}, {"stats", "--node", "a", "--all-nodes"}, 64, "kivel stats: --node excludes --all-nodes"},
        {{}, {"stats", "--node", "elsewhere"}, 69,
         "kivel stats: unknown node \"elsewhere\": this daemon joins no NATS"},
        {{}, {"stats", "--node", "a.b"}, 69, "kivel stats: bad node name \"a.b\""},
        {{"--no-stats"}, {"stats"}, 69, "kivel stats: the relay daemon of node \""},
    };
    for (const Case& c : cases) {
        RelaySystem relay(c.daemon);
        ToolResult result = RunTool(c.arguments);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.err.rfind(c.error, 0), 0u) << result.err;
        EXPECT_TRUE(result.out.empty()) << result.out;
    }
    // The off daemon says so in its words.
    RelaySystem off({"--no-stats"});
    // This text follows the node's name, where the prefix test above cannot reach.
    EXPECT_NE(RunTool({"stats"}).err.find("counts nothing (it runs with --no-stats)"), std::string::npos);
}

} // namespace
