// The relay's part of bench-roundtrip:
//  - relayed: KIVEL_Messenger's waiting send through a kiveld started for the run, to the echo
//    application, with the default spins;
//  - anynode_local: the same client, daemon and echo application, with ServerNode "*" (any
//    node that runs the signature), which this node serves since the signature runs here;
//  - relayed_nospin: the same through a kiveld and an echo application of their own, started
//    with KIVEL_REPLY_SPIN_US and KIVEL_LOOP_SPIN_US at 0, from a client process with the same
//    settings (the driver), so that no process of the case ever spins;
//  - relayed_driven and relayed_nostats: the relayed round trip from a driver of their own,
//    with statistics on (the default) and off (--no-stats), each through a kiveld and echo
//    application of its own: the same road but for the statistics, for stats_cost_ratio;
//  - kvcl: KVCL's own round trip, a factorial of 100 from KVSV through the relay;
//  - relayed16: the relay's throughput with sixteen client processes at once spread over four
//    echo servers, so that the daemon, not one server, is what is measured;
//  - bulk: a large request answered with as many bytes, relayed.
// Each figure comes with the CPU time of every process of its case per round trip.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <Message.h>
#include <Messenger.h>
#include <OS.h>
#include <Roster.h>
#include <kivel.h>

#include "BenchProcesses.h"
#include "NodeNames.h"
#include "RelayProtocol.h"

namespace kivel::bench {

namespace {

constexpr const char* kEchoSignature = "application/x-vnd.kivel-bench-echo";
constexpr uint32 kBulk = 'BULK';
constexpr int kThroughputClients = 16;
constexpr int kThroughputServers = 4;
// Time for every client process to start and warm up, then the measured window.
constexpr bigtime_t kThroughputStartDelay = 500000;
constexpr bigtime_t kThroughputWindow = 1500000;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "bench-roundtrip: %s\n", what);
    std::exit(1);
}

std::unique_ptr<KIVEL_Messenger> RelayTo(const char* signature, const char* node = relay::kLocalNodeAlias)
{
    BMessenger daemon(relay::kDaemonSignature);
    return std::make_unique<KIVEL_Messenger>(daemon, node, signature);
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

// A pipe whose ends this process keeps are closed in every other child it starts.
void Pipe(int fds[2])
{
    if (::pipe(fds) != 0)
        Fail("pipe failed");
}

void KeepToSelf(int fd)
{
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

struct Throughput {
    double rps = 0;
    double cpuMicros = 0; // every process of the case, per round trip
};

// A relay of its own (a private system, a kiveld and an echo application in it) and the
// client process that makes its round trips on command (the driver).
struct DrivenRelay {
    std::unique_ptr<PrivateSystem> system;
    pid_t daemon = -1;
    pid_t echo = -1;
    pid_t driver = -1;
    int command = -1; // rounds to make, written to the driver
    int done = -1;    // a byte from the driver when they are made

    DrivenRelay() = default;
    DrivenRelay(const DrivenRelay&) = delete;
    DrivenRelay& operator=(const DrivenRelay&) = delete;
    ~DrivenRelay()
    {
        if (command >= 0) {
            int32 stop = 0;
            (void)WriteAll(command, &stop, sizeof stop);
            ::close(command);
        }
        if (done >= 0)
            ::close(done);
    }

    void Start(Environment environment, const std::vector<std::string>& daemonArguments);
    void Rounds(int rounds);
    std::vector<pid_t> Processes() const { return {driver, daemon, echo}; }
};

void DrivenRelay::Start(Environment environment, const std::vector<std::string>& daemonArguments)
{
    system = std::make_unique<PrivateSystem>(BenchSystem(std::move(environment), false));
    daemon = system->Start(BinDir() + "/kiveld", daemonArguments);
    echo = system->Start("/proc/self/exe", {"--serve-echo", kEchoSignature});
    int toDriver[2];
    int fromDriver[2];
    Pipe(toDriver);
    Pipe(fromDriver);
    KeepToSelf(toDriver[1]);
    KeepToSelf(fromDriver[0]);
    driver = system->Start("/proc/self/exe", {"--relay-driver", kEchoSignature, std::to_string(toDriver[0]),
                            std::to_string(fromDriver[1])});
    ::close(toDriver[0]);
    ::close(fromDriver[1]);
    command = toDriver[1];
    done = fromDriver[0];
    char ready;
    if (!ReadAll(done, &ready, 1))
        Fail("the relay driver did not start (its daemon or echo application did not run)");
}

void DrivenRelay::Rounds(int rounds)
{
    int32 count = rounds;
    char ack;
    if (!WriteAll(command, &count, sizeof count) || !ReadAll(done, &ack, 1))
        Fail("the relay driver stopped");
}

} // namespace

struct RelayCases::State {
    PrivateSystem& system;
    pid_t echo;
    pid_t daemon = -1;
    pid_t factorialServer = -1;
    std::vector<pid_t> servers; // for the throughput

    DrivenRelay quiet;   // no process of it ever spins
    DrivenRelay counted; // the default settings, statistics on
    DrivenRelay uncounted; // the same with --no-stats

    State(PrivateSystem& s, pid_t e) : system(s), echo(e) {}

    Throughput RelayedThroughput(bool spinningClients);
};

// Aggregate relayed round trips a second of kThroughputClients client processes at once, and
// the CPU of those clients, the daemon and the servers over the window.
Throughput RelayCases::State::RelayedThroughput(bool spinningClients)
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
        pid_t child = ForkChild();
        if (child == 0) {
            if (!spinningClients)
                ::setenv("KIVEL_REPLY_SPIN_US", "0", 1);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        clients.push_back(child);
    }
    std::vector<pid_t> relaying = servers;
    relaying.push_back(daemon);
    auto sleepUntil = [](bigtime_t when) {
        for (bigtime_t now = system_time(); now < when; now = system_time())
            snooze(when - now);
    };
    // This process only waits meanwhile: its CPU is left out.
    sleepUntil(start);
    double cpuBefore = CpuMicros(relaying) - ProcessCpuMicros(0);
    sleepUntil(end);
    double cpuAfter = CpuMicros(relaying) - ProcessCpuMicros(0);

    long long total = 0;
    double clientCpu = 0;
    bool complete = true;
    for (size_t i = 0; i < clients.size(); ++i) {
        int status = 0;
        WaitChild(clients[i], &status);
        FILE* file = std::fopen(results[i].c_str(), "r");
        long long count = 0;
        double cpu = 0;
        bool counted = file != nullptr && std::fscanf(file, "%lld %lf", &count, &cpu) == 2;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !counted)
            complete = false;
        if (file != nullptr)
            std::fclose(file);
        total += count;
        clientCpu += cpu;
    }
    if (!complete)
        std::fprintf(stderr, "bench-roundtrip: a relay client failed; the throughput counts the others\n");
    Throughput result;
    result.rps = static_cast<double>(total) * 1e6 / static_cast<double>(kThroughputWindow);
    if (total > 0)
        result.cpuMicros = (cpuAfter - cpuBefore + clientCpu) / static_cast<double>(total);
    return result;
}

RelayCases::RelayCases(PrivateSystem& system, pid_t echo, bool counting)
    : fState(std::make_unique<State>(system, echo))
{
    std::vector<std::string> arguments;
    if (!counting)
        arguments.push_back("--no-stats");
    fState->daemon = system.StartApp(BinDir() + "/kiveld", arguments, relay::kDaemonSignature);
    constexpr const char* kServer = "application/x-vnd.hdw-KVSV";
    fState->factorialServer = system.StartApp(BinDir() + "/KVSV", {}, kServer);
    fState->quiet.Start(Environment{{"KIVEL_REPLY_SPIN_US", "0"}, {"KIVEL_LOOP_SPIN_US", "0"}}, {});
    fState->counted.Start({}, {});
    fState->uncounted.Start({}, {"--no-stats"});
}

RelayCases::~RelayCases() = default;

void RelayCases::AddContenders(std::vector<Contender>& contenders)
{
    State& state = *fState;
    std::shared_ptr<KIVEL_Messenger> relay = RelayTo(kEchoSignature);
    auto request = std::make_shared<BMessage>('PING');
    auto reply = std::make_shared<BMessage>();
    contenders.push_back({"relayed",
                          [relay, request, reply](int rounds) {
                              for (int i = 0; i < rounds; ++i)
                                  RelayedRoundTrip(*relay, *request, *reply);
                          },
                          {state.daemon, state.echo}});
    std::shared_ptr<KIVEL_Messenger> anyNode = RelayTo(kEchoSignature, relay::kAnyNode);
    contenders.push_back({"anynode_local",
                          [anyNode, request, reply](int rounds) {
                              for (int i = 0; i < rounds; ++i)
                                  RelayedRoundTrip(*anyNode, *request, *reply);
                          },
                          {state.daemon, state.echo}});

    std::shared_ptr<KIVEL_Messenger> factorial = RelayTo("application/x-vnd.hdw-KVSV");
    auto factorialRequest = std::make_shared<BMessage>('FACT');
    contenders.push_back({"kvcl",
                          [factorial, factorialRequest, reply](int rounds) {
                              for (int i = 0; i < rounds; ++i)
                                  FactorialRoundTrip(*factorial, *factorialRequest, *reply);
                          },
                          {state.daemon, state.factorialServer}});

    contenders.push_back({"relayed_nospin", [&state](int rounds) { state.quiet.Rounds(rounds); },
                          state.quiet.Processes()});
    contenders.push_back({"relayed_driven", [&state](int rounds) { state.counted.Rounds(rounds); },
                          state.counted.Processes()});
    contenders.push_back({"relayed_nostats", [&state](int rounds) { state.uncounted.Rounds(rounds); },
                          state.uncounted.Processes()});
}

void RelayCases::AddBulkContender(std::vector<Contender>& contenders, size_t bytes)
{
    std::shared_ptr<KIVEL_Messenger> relay = RelayTo(kEchoSignature);
    auto request = std::make_shared<BMessage>(kBulk);
    std::string payload(bytes, 'b');
    request->AddData("bytes", B_RAW_TYPE, payload.data(), static_cast<ssize_t>(payload.size()));
    auto reply = std::make_shared<BMessage>();
    contenders.push_back({"bulk",
                          [relay, request, reply, bytes](int rounds) {
                              for (int i = 0; i < rounds; ++i) {
                                  status_t status = relay->SendMessage(request.get(), reply.get(),
                                                                       B_INFINITE_TIMEOUT, B_INFINITE_TIMEOUT);
                                  const void* data;
                                  ssize_t size = 0;
                                  if (status != B_OK || reply->FindData("bytes", B_RAW_TYPE, &data, &size) != B_OK
                                      || static_cast<size_t>(size) != bytes)
                                      Fail("the relayed bulk round trip failed");
                              }
                          },
                          {fState->daemon, fState->echo}});
}

void RelayCases::AddFigures(Figures& figures)
{
    State& state = *fState;
    // Started once: the figures are taken again for every repeat.
    for (int i = static_cast<int>(state.servers.size()); i < kThroughputServers; ++i) {
        std::string signature = ServerSignature(i);
        state.servers.push_back(state.system.StartApp("/proc/self/exe", {"--serve-echo", signature}, signature.c_str()));
    }
    // relayed16_rps: the clients as they come, with the default settings: a client polls for
    // its reply only while its replies come within the window, so sixteen of them on fewer
    // cores than that do not take the cores from the daemon and the servers for long.
    // relayed16_waiting_rps: the clients never poll (KIVEL_REPLY_SPIN_US=0), waiting for every
    // reply in poll(): every reply wakes one, which is what the daemon then pays for.
    Throughput spinning = state.RelayedThroughput(true);
    Throughput waiting = state.RelayedThroughput(false);
    figures.Set("relayed16_rps", spinning.rps, 0);
    figures.Set("relayed16_cpu_us", spinning.cpuMicros);
    figures.Set("relayed16_waiting_rps", waiting.rps, 0);
    figures.Set("relayed16_waiting_cpu_us", waiting.cpuMicros);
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
    double cpuAtStart = -1;
    for (bigtime_t now = system_time(); now < end; now = system_time()) {
        RelayedRoundTrip(*relay, request, reply);
        if (now >= start) {
            if (cpuAtStart < 0)
                cpuAtStart = ProcessCpuMicros(0);
            ++count;
        }
    }
    double cpu = cpuAtStart < 0 ? 0 : ProcessCpuMicros(0) - cpuAtStart;
    FILE* file = std::fopen(argv[3], "w");
    if (file == nullptr)
        return 1;
    std::fprintf(file, "%lld %.1f\n", count, cpu);
    std::fclose(file);
    return 0;
}

int RunRelayDriver(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench-roundtrip --relay-driver SIGNATURE COMMAND_FD DONE_FD\n");
        return 2;
    }
    int command = std::atoi(argv[1]);
    int done = std::atoi(argv[2]);
    if (be_roster->WaitForApp(relay::kDaemonSignature, 10000000) != B_OK
        || be_roster->WaitForApp(argv[0], 10000000) != B_OK)
        return 1;
    std::unique_ptr<KIVEL_Messenger> relay = RelayTo(argv[0]);
    BMessage request('PING');
    BMessage reply;
    char byte = 1;
    if (!WriteAll(done, &byte, 1))
        return 1;
    for (;;) {
        int32 rounds = 0;
        if (!ReadAll(command, &rounds, sizeof rounds) || rounds <= 0)
            return 0;
        for (int32 i = 0; i < rounds; ++i)
            RelayedRoundTrip(*relay, request, reply);
        if (!WriteAll(done, &byte, 1))
            return 1;
    }
}

} // namespace kivel::bench
