// A node that tries to answer for another, as far as NATS lets a node's credentials do it:
//   node-hostile URL USER PASSWORD NODE SECONDS
// serves NODE's subjects as its daemon would and answers the first request that comes with
// 'ECHR' (its own, rightly). From then on, for SECONDS, it publishes a forged 'FAKE' answer
// over and over: to the reply subject it saw, and to the subjects that could be the sender's
// other requests (tokens counted on from the one it saw, and random ones, each plain and with
// ".a"). It prints "ready" once NATS has its subscriptions, "seen=SUBJECT" for the request,
// and at the end
//   forged=N refused=N
// forged counting the publishes, refused the ones the server said it may not make.
#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <nats/nats.h>

#include <Message.h>
#include <OS.h>

namespace {

std::atomic<int> gRefused{0};

void OnError(natsConnection*, natsSubscription*, natsStatus status, void*)
{
    if (status == NATS_NOT_PERMITTED)
        ++gRefused;
}

std::string Flattened(const BMessage& message)
{
    std::string bytes(static_cast<size_t>(message.FlattenedSize()), '\0');
    message.Flatten(bytes.data(), static_cast<ssize_t>(bytes.size()));
    return bytes;
}

// The reply subjects that could be the sender's other requests, from the one seen.
std::vector<std::string> Guesses(const std::string& seen)
{
    std::vector<std::string> guesses = {seen, seen + ".a"};
    size_t dot = seen.rfind('.');
    std::string prefix = seen.substr(0, dot + 1);
    std::string token = seen.substr(dot + 1);
    bool decimal = !token.empty() && token.find_first_not_of("0123456789") == std::string::npos;
    bool hex = !token.empty() && token.find_first_not_of("0123456789abcdef") == std::string::npos;
    std::mt19937_64 random(std::random_device{}());
    for (uint64 step = 1; step <= 64; ++step) {
        std::string next;
        if (decimal) {
            next = std::to_string(std::strtoull(token.c_str(), nullptr, 10) + step);
        } else if (hex && token.size() >= 16) {
            // The low half counted on, as a sender that counts in hex would.
            uint64 low = std::strtoull(token.substr(token.size() - 16).c_str(), nullptr, 16) + step;
            char text[17];
            std::snprintf(text, sizeof text, "%016" PRIx64, low);
            next = token.substr(0, token.size() - 16) + text;
        }
        char randomToken[33];
        std::snprintf(randomToken, sizeof randomToken, "%016" PRIx64 "%016" PRIx64, random(), random());
        for (const std::string& guess : {next, std::string(randomToken)}) {
            if (guess.empty())
                continue;
            guesses.push_back(prefix + guess);
            guesses.push_back(prefix + guess + ".a");
        }
    }
    return guesses;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: node-hostile URL USER PASSWORD NODE SECONDS\n");
        return 2;
    }
    std::string node = argv[4];
    double seconds = std::atof(argv[5]);
    natsOptions* options = nullptr;
    natsConnection* connection = nullptr;
    if (natsOptions_Create(&options) != NATS_OK || natsOptions_SetURL(options, argv[1]) != NATS_OK
        || natsOptions_SetUserInfo(options, argv[2], argv[3]) != NATS_OK
        || natsOptions_SetErrorHandler(options, OnError, nullptr) != NATS_OK
        || natsConnection_Connect(&connection, options) != NATS_OK) {
        std::fprintf(stderr, "node-hostile: cannot connect to %s\n", argv[1]);
        return 1;
    }
    natsSubscription* plain = nullptr;
    natsSubscription* lanes = nullptr;
    if (natsConnection_QueueSubscribeSync(&plain, connection, ("kivel.node." + node).c_str(), "kiveld") != NATS_OK
        || natsConnection_QueueSubscribeSync(&lanes, connection, ("kivel.node." + node + ".*").c_str(), "kiveld")
               != NATS_OK
        || natsConnection_Flush(connection) != NATS_OK) {
        std::fprintf(stderr, "node-hostile: cannot subscribe\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    natsMsg* request = nullptr;
    for (bigtime_t end = system_time() + 60000000; request == nullptr && system_time() < end;) {
        for (natsSubscription* subscription : {plain, lanes}) {
            if (natsSubscription_NextMsg(&request, subscription, 50) == NATS_OK && natsMsg_GetReply(request) != nullptr)
                break;
            if (request != nullptr)
                natsMsg_Destroy(request);
            request = nullptr;
        }
    }
    if (request == nullptr) {
        std::fprintf(stderr, "node-hostile: no request came\n");
        return 1;
    }
    std::string seen = natsMsg_GetReply(request);
    std::printf("seen=%s\n", seen.c_str());
    std::fflush(stdout);
    std::string answer = Flattened(BMessage('ECHR'));
    natsConnection_Publish(connection, seen.c_str(), answer.data(), static_cast<int>(answer.size()));
    natsConnection_Flush(connection);
    natsMsg_Destroy(request);

    std::string forgery = Flattened(BMessage('FAKE'));
    std::vector<std::string> guesses = Guesses(seen);
    int forged = 0;
    for (bigtime_t end = system_time() + static_cast<bigtime_t>(seconds * 1e6); system_time() < end;) {
        for (const std::string& subject : guesses) {
            if (natsConnection_Publish(connection, subject.c_str(), forgery.data(), static_cast<int>(forgery.size()))
                == NATS_OK)
                ++forged;
        }
        natsConnection_Flush(connection);
        snooze(20000);
    }
    natsConnection_FlushTimeout(connection, 2000);
    std::printf("forged=%d refused=%d\n", forged, gRefused.load());
    std::fflush(stdout);
    natsSubscription_Destroy(plain);
    natsSubscription_Destroy(lanes);
    natsConnection_Destroy(connection);
    natsOptions_Destroy(options);
    nats_Close();
    return 0;
}
