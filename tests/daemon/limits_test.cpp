// What kiveld holds for requests not answered yet is bounded, in requests and in bytes, per
// server over all its forwarding loops: a server that reads its requests and answers none gets
// only so many, the rest get the busy error reply, and the daemon stays small.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <Message.h>

#include "RelayFixture.h"
#include "RelayProtocol.h"

namespace {

// What an error reply says of whether its request may have run (false when it says nothing,
// which HasBool tells apart).
bool SaysMayHaveRun(const BMessage& reply)
{
    bool mayHaveRun = false;
    reply.FindBool(kivel::relay::kMayHaveRunField, &mayHaveRun);
    return mayHaveRun;
}

using namespace kivel::test;
namespace relay = kivel::relay;

constexpr const char* kHoarding = "application/x-vnd.kivel-test-hoarding";
constexpr const char* kEcho = "application/x-vnd.kivel-test-echo";

// AddressSanitizer keeps what is freed for a while, and ThreadSanitizer shadows every byte, so
// under either the daemon's resident memory tells nothing of what it holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryTells = false;
#else
constexpr bool kResidentMemoryTells = true;
#endif

TEST(LimitsTest, AServerThatAnswersNothingHoldsOnlyItsShare)
{
    struct Case {
        const char* name;
        size_t requestBytes; // of payload in each request
        size_t clients;      // each on a connection of its own, so over several loops
        size_t perClient;
        size_t admitted;     // at most this many of them are taken
        int64 residentKiB;   // the daemon's resident memory stays below this
    };
    constexpr size_t kMiB = 1024 * 1024;
    const Case cases[] = {
        {"more bytes than one server may have", kMiB, 4, 24, relay::kMaxOpenBytesPerServer / kMiB, 64 * 1024},
        {"more requests than one server may have", 0, 4, relay::kMaxOpenRequestsPerServer / 4 + 200,
         relay::kMaxOpenRequestsPerServer, 64 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelaySystem relay({"--loops", "3"});
        relay.StartServer(kHoarding, TestAppProgram("relay-hoarding-server"));
        relay.StartServer(kEcho);
        BMessage request('HOLD');
        if (c.requestBytes > 0) {
            std::string payload(c.requestBytes, 'x');
            request.AddData("payload", B_RAW_TYPE, payload.data(), static_cast<ssize_t>(payload.size()));
        }
        std::vector<std::unique_ptr<Collector>> clients;
        for (size_t i = 0; i < c.clients; ++i) {
            Collector& replies = *clients.emplace_back(std::make_unique<Collector>());
            std::unique_ptr<KIVEL_Messenger> hoarding = relay.Relay(kHoarding);
            for (size_t j = 0; j < c.perClient; ++j)
                ASSERT_EQ(hoarding->SendMessage(&request, &replies, B_INFINITE_TIMEOUT), B_OK);
            // On the same connection, after them: once it is back, each of them was taken or refused.
            ASSERT_EQ(relay.Relay(kEcho)->SendMessage('ECHO', &replies), B_OK);
        }
        size_t busy = 0;
        for (auto& replies : clients) {
            ASSERT_TRUE(replies->WaitForCode('ECHR', 60000000));
            busy += replies->CountOf(relay::kErrorReply);
            for (size_t k = 0; k < replies->Count(); ++k) {
                BMessage reply = replies->At(k);
                if (reply.what == relay::kErrorReply) {
                    ASSERT_EQ(reply.FindInt32(relay::kStatusField), relay::kBusyStatus);
                    ASSERT_TRUE(reply.HasBool(relay::kMayHaveRunField));
                    ASSERT_FALSE(SaysMayHaveRun(reply));
                }
            }
        }
        size_t sent = c.clients * c.perClient;
        ASSERT_GT(busy, 0u);
        EXPECT_LE(sent - busy, c.admitted);
        EXPECT_GT(sent - busy, c.admitted * 9 / 10);
        if (kResidentMemoryTells) {
            int64 resident = ResidentKiB(relay.Daemon());
            EXPECT_GT(resident, 0);
            EXPECT_LT(resident, c.residentKiB);
        }
        // The daemon serves on.
        EXPECT_EQ(relay.Call(kEcho, BMessage('ECHO')).what, 'ECHR');
    }
}

} // namespace
