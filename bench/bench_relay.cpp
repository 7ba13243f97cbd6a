// The relay's part of bench-roundtrip: the relayed round trip (KIVEL_Messenger's waiting send
// through a kiveld started for the run, to the echo application), KVCL's own round trip (a
// factorial of 100 from KVSV through the same relay), and the relay's throughput
// with sixteen client processes at once spread over four echo servers, so that the daemon,
// not one server, is what is measured.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <Message.h>
#include <Messenger.h>
#include <OS.h>
#include <kivel.h>

#include "BenchProcesses.h"
#include "RelayProtocol.h"

namespace kivel::bench {

namespace {

constexpr const char* kEchoSignature = "application/x-vnd.kivel-bench-echo";
constexpr int kThroughputClients = 16;
constexpr int kThroughputServers = 4;
// Time for every client process to start and warm up, then the measured window.
constexpr bigtime_t kThroughputStartDelay = 500000;
constexpr bigtime_t kThroughputWindow = 1500000;

std::unique_ptr<KIVEL_Messenger> RelayTo(const char* signature)
{
    BMessenger daemon(relay::kDaemonSignature);
    return std::make_unique<KIVEL_Messenger>(daemon, relay::kLocalNodeAlias, signature);
}

// One relayed round trip; the bench is meaningless past a failure, so it ends there.
void RelayedRoundTrip(const KIVEL_Messenger& relay, BMessage& request, BMessage& reply)
{
    request.MakeEmpty();
    request.AddInt32("value", 1);
    status_t status = relay.SendMessage(&request, &reply, B_INFINITE_TIMEOUT, B_INFINITE_TIMEOUT);
    if (status != B_OK || reply.what != 'RSLT') {
        std::fprintf(stderr, "bench-roundtrip: the relayed round trip failed (%s, reply %s)\n",
                     status_text(status), relay::CodeText(reply.what).c_str());
        std::exit(1);
    }
}

// KVCL's round trip: one 'FACT' request of 100, refilled in the same message every time,
// through the relay to KVSV.
void FactorialRoundTrip(const KIVEL_Messenger& relay, BMessage& request, BMessage& reply)
{
    request.MakeEmpty();
    request.AddInt32("FactorialArg", 100);
    status_t status = relay.SendMessage(&request, &reply, B_INFINITE_TIMEOUT, B_INFINITE_TIMEOUT);
    double result;
    if (status != B_OK || reply.FindDouble("Result", &result) != B_OK) {
        std::fprintf(stderr, "bench-roundtrip: the factorial round trip failed (%s)\n", status_text(status));
        std::exit(1);
    }
}

std::string ServerSignature(int index)
{
    return std::string(kEchoSignature) + "-" + std::to_string(index);
}

// Aggregate relayed round trips a second of kThroughputClients client processes at once.
double RelayedThroughput(PrivateSystem& system)
{
    bigtime_t start = system_time() + kThroughputStartDelay;
    bigtime_t end = start + kThroughputWindow;
    std::vector<pid_t> clients;
    std::vector<std::string> results;
    for (int i = 0; i < kThroughputClients; ++i) {
        results.push_back(system.RuntimeDir() + "/relay-client-" + std::to_string(i));
        std::vector<std::string> argv = {"/proc/self/exe", "--relay-client",
                                         ServerSignature(i % kThroughputServers), std::to_string(start),
                                         std::to_string(end), results.back()};
        std::vector<char*> args;
        for (std::string& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        pid_t child = ::fork();
        if (child == 0) {
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        clients.push_back(child);
    }
    long long total = 0;
    bool complete = true;
    for (size_t i = 0; i < clients.size(); ++i) {
        int status = 0;
        ::waitpid(clients[i], &status, 0);
        FILE* file = std::fopen(results[i].c_str(), "r");
        long long count = 0;
        bool counted = file != nullptr && std::fscanf(file, "%lld", &count) == 1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !counted)
            complete = false;
        if (file != nullptr)
            std::fclose(file);
        total += count;
    }
    if (!complete)
        std::fprintf(stderr, "bench-roundtrip: a relay client failed; the throughput counts the others\n");
    return static_cast<double>(total) * 1e6 / static_cast<double>(kThroughputWindow);
}

} // namespace

// Starts the relay daemon that the extra figures use too (main calls this first).
void AddRelayContenders(PrivateSystem& system, std::vector<Contender>& contenders)
{
    system.StartApp({BinDir() + "/kiveld"}, relay::kDaemonSignature);
    std::shared_ptr<KIVEL_Messenger> relay = RelayTo(kEchoSignature);
    auto request = std::make_shared<BMessage>('PING');
    auto reply = std::make_shared<BMessage>();
    contenders.push_back({"relayed", [relay, request, reply] { RelayedRoundTrip(*relay, *request, *reply); }});

    constexpr const char* kServer = "application/x-vnd.hdw-KVSV";
    system.StartApp({BinDir() + "/KVSV"}, kServer);
    std::shared_ptr<KIVEL_Messenger> factorial = RelayTo(kServer);
    auto factorialRequest = std::make_shared<BMessage>('FACT');
    contenders.push_back({"kvcl", [factorial, factorialRequest, reply] {
        FactorialRoundTrip(*factorial, *factorialRequest, *reply);
    }});
}

void PrintExtraFigures(PrivateSystem& system)
{
    for (int i = 0; i < kThroughputServers; ++i) {
        std::string signature = ServerSignature(i);
        system.StartApp({"/proc/self/exe", "--serve-echo", signature}, signature.c_str());
    }
    // relayed16_rps: the clients wait for their replies in poll() (no spin first), so that
    // the daemon is what is measured. Sixteen clients busy-waiting on fewer cores than that
    // take the cores from the daemon and the servers, and measure that contention; that figure
    // is printed too, as relayed16_spinning_rps.
    double spinning = RelayedThroughput(system);
    ::setenv("KIVEL_REPLY_SPIN_US", "0", 1); // read by the clients started now; this process has its value
    double waiting = RelayedThroughput(system);
    ::unsetenv("KIVEL_REPLY_SPIN_US");
    std::printf("relayed16_rps %.0f\n", waiting);
    std::printf("relayed16_spinning_rps %.0f\n", spinning);
}

int RunRelayClient(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench-roundtrip --relay-client SIGNATURE START END RESULT_FILE\n");
        return 2;
    }
    std::unique_ptr<KIVEL_Messenger> relay = RelayTo(argv[0]);
    bigtime_t start = std::atoll(argv[1]);
    bigtime_t end = std::atoll(argv[2]);
    BMessage request('PING');
    BMessage reply;
    // Round trips before the window warm the connections up and load the daemon already.
    long long count = 0;
    for (bigtime_t now = system_time(); now < end; now = system_time()) {
        RelayedRoundTrip(*relay, request, reply);
        if (now >= start)
            ++count;
    }
    FILE* file = std::fopen(argv[3], "w");
    if (file == nullptr)
        return 1;
    std::fprintf(file, "%lld\n", count);
    std::fclose(file);
    return 0;
}

} // namespace kivel::bench
