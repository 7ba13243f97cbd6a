// KVSV's answers, asked directly: every reply has exactly its one field.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <Message.h>
#include <Messenger.h>
#include <Roster.h>

#include "ChildProcesses.h"

using kivel::test::IsolatedSystem;

namespace {

constexpr const char* kServer = "application/x-vnd.hdw-KVSV";

// Every test runs against a KVSV process started for it alone, so nothing one test sends can
// affect the next.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fServer = fSystem.StartApp(kivel::test::BinDir() + "/KVSV", {}, kServer);
        // The messenger finds its target by signature, so it can be made only once StartApp has
        // brought the server up.
        fMessenger = BMessenger(kServer);
    }

    // Sends a copy because SendMessage takes a non-const pointer while callers pass constant
    // requests. A failed send is recorded without stopping, and the empty reply returned then
    // fails the caller's own checks.
    BMessage Ask(const BMessage& request)
    {
        BMessage copy(request);
        BMessage reply;
        EXPECT_EQ(fMessenger.SendMessage(&copy, &reply), B_OK);
        return reply;
    }

    IsolatedSystem fSystem;
    pid_t fServer = -1;
    BMessenger fMessenger;
};

int32 CountFields(const BMessage& message)
{
    // This counts field names and not values: a field holding three values counts as one.
    return message.CountNames(B_ANY_TYPE);
}

TEST_F(ServerTest, AdditionWrapsAndReadsIndexZeroOfEachAddend)
{
    struct Case {
        const char* name;
        std::vector<int32> addend1;
        std::vector<int32> addend2;
        int32 sum;
    };
    // The sum wraps as 32-bit two's complement: 2147483647 + 1 gives -2147483648, spelled
    // -2147483647 - 1 because 2147483648 does not fit an int. A missing addend counts as 0. In the
    // last case 4 + 1 gives 5, whereas adding all values would give 14.
    const Case cases[] = {
        {"plain", {2}, {3}, 5},
        {"wraps up", {2147483647}, {1}, -2147483647 - 1},
        {"wraps down", {-2147483647 - 1}, {-1}, 2147483647},
        {"neither addend", {}, {}, 0},
        {"only the second", {}, {7}, 7},
        {"index 0 only", {4, 9}, {1}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BMessage request('ADD_');
        for (int32 value : c.addend1)
            request.AddInt32("Addend1", value);
        for (int32 value : c.addend2)
            request.AddInt32("Addend2", value);
        // An unrelated field must neither disturb the sum nor come back in the reply, which the
        // field count of 1 checks.
        request.AddString("Other", "ignored");
        BMessage reply = Ask(request);
        EXPECT_EQ(reply.what, static_cast<uint32>('SUM_'));
        EXPECT_EQ(CountFields(reply), 1);
        int32 sum = 0;
        ASSERT_EQ(reply.FindInt32("Sum", &sum), B_OK);
        EXPECT_EQ(sum, c.sum);
    }
}

TEST_F(ServerTest, FactorialResults)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        bool present;
        int32 argument;
        double result;
    };
    // An absent argument and anything below 2 give 1. 170! is the largest factorial a double can
    // hold; 171! is about 1.24e309, beyond the limit of about 1.8e308, so it becomes infinity.
    // Results are compared exactly, without a tolerance, and infinity equals itself.
    const Case cases[] = {
        {"absent", false, 0, 1},
        {"0", true, 0, 1},
        {"1", true, 1, 1},
        {"-1", true, -1, 1},
        {"most negative", true, -2147483647 - 1, 1},
        {"2", true, 2, 2},
        {"5", true, 5, 120},
        {"20", true, 20, 2432902008176640000.0},
        {"22", true, 22, 1124000727777607680000.0},
        {"170", true, 170, 7.257415615307998967e306},
        {"171", true, 171, inf},
        {"1000", true, 1000, inf},
        {"largest", true, 2147483647, inf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BMessage request('FACT');
        if (c.present)
            request.AddInt32("FactorialArg", c.argument);
        BMessage reply = Ask(request);
        EXPECT_EQ(reply.what, static_cast<uint32>('RSLT'));
        EXPECT_EQ(CountFields(reply), 1);
        double result = 0;
        ASSERT_EQ(reply.FindDouble("Result", &result), B_OK);
        EXPECT_EQ(result, c.result);
    }
    // 100!, as the client's report shows it.
    BMessage request('FACT');
    request.AddInt32("FactorialArg", 100);
    double result = 0;
    ASSERT_EQ(Ask(request).FindDouble("Result", &result), B_OK);
    char text[32];
    // %g keeps six significant digits, which turns the 158-digit value of 100! into the text the
    // client prints.
    std::snprintf(text, sizeof text, "%g", result);
    EXPECT_STREQ(text, "9.33262e+157");
}

TEST_F(ServerTest, OtherCodesGetOnlyTheDefaultHandling)
{
    // The codes tried are the server's own reply code, the lower-case form of a valid one, and
    // zero. The valid argument 5 goes along so that a code wrongly taken for 'FACT' would show up
    // as a Result.
    for (uint32 code : {static_cast<uint32>('RSLT'), static_cast<uint32>('fact'), static_cast<uint32>(0)}) {
        BMessage request(code);
        request.AddInt32("FactorialArg", 5);
        BMessage reply = Ask(request);
        EXPECT_EQ(reply.what, static_cast<uint32>(B_MESSAGE_NOT_UNDERSTOOD));
        EXPECT_FALSE(reply.HasDouble("Result"));
        EXPECT_FALSE(reply.HasInt32("Sum"));
    }
    // Still serving, and a request sent without waiting is computed without complaint.
    BMessage request('FACT');
    request.AddInt32("FactorialArg", 3);
    // Without a reply argument SendMessage does not wait for an answer. The next Ask therefore
    // shows that the server survived this request, and that its own reply, 3! = 6, is the one
    // received.
    EXPECT_EQ(fMessenger.SendMessage(&request), B_OK);
    double result = 0;
    ASSERT_EQ(Ask(request).FindDouble("Result", &result), B_OK);
    EXPECT_EQ(result, 6);
}

// SetUp has already started one KVSV. The second must end by itself with status 0 within five
// seconds, leaving the first as the one registered application.
TEST_F(ServerTest, IsSingleLaunch)
{
    pid_t second = fSystem.Start(kivel::test::BinDir() + "/KVSV", {}, fSystem.RuntimeDir() + "/second.txt");
    EXPECT_EQ(fSystem.Wait(second, 5000000), 0);
    std::vector<app_info> apps;
    ASSERT_EQ(be_roster->GetAppList(&apps), B_OK);
    // This must be fatal, as apps[0] is read next. It also shows that the test process itself is
    // not in the roster's list.
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].team, fServer);
    EXPECT_EQ(apps[0].flags, static_cast<uint32>(B_SINGLE_LAUNCH | B_BACKGROUND_APP));
}

} // namespace
