#include "RemoteCases.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nats/nats.h>

#include <Application.h>
#include <Message.h>
#include <Messenger.h>
#include <OS.h>
#include <kivel.h>

#include "BenchProcesses.h"
#include "Child.h"
#include "NatsServer.h"
#include "NodeNames.h"
#include "RelayProtocol.h"

extern char** environ;

namespace kivel::bench {

namespace {

constexpr const char* kNodeA = "bench-a";
constexpr const char* kNodeB = "bench-b";
constexpr const char* kNodeC = "bench-c";
constexpr const char* kEchoSignature = "application/x-vnd.kivel-bench-remote-echo";
// Served by b alone, and by b and c: the spread's one serving node and two.
constexpr const char* kSpreadOneSignature = "application/x-vnd.kivel-bench-spread-one";
constexpr const char* kSpreadTwoSignature = "application/x-vnd.kivel-bench-spread-two";
// How long the spread's servers hold each request before they answer, one at a time: a
// service that waits for something of its own (a disk, another service), so that what a node
// can serve is its server's time, not the CPU of the one machine that all the nodes share here
// (a server that computed would take it from the others and from the relay).
constexpr bigtime_t kSpreadWork = 200;
// Served by b and c; the clients name "c,b", and c's daemon is killed under them.
constexpr const char* kFailoverSignature = "application/x-vnd.kivel-bench-failover";
// Clients that each wait a random time after an answer before the next request, this long on
// the average, so that a request comes about every millisecond whether or not those before
// it are answered (and clients held up together do not go on in step): the first that finds c
// gone is the one the failover is timed by.
constexpr int kFailoverClients = 16;
constexpr bigtime_t kFailoverGap = 16000;
constexpr int kFailovers = 5;
// How long a phase of the failover may take at most: a request open at the killed daemon is
// answered once its heartbeats have been missing for three periods.
constexpr bigtime_t kFailoverPhase = 20000000;
constexpr const char* kRawSubject = "kivel.bench.raw";
// The same responders and requesters funnelled as a node's daemon funnels its node's traffic:
// all requesters on one connection, all responders on another.
constexpr const char* kSharedSubject = "kivel.bench.shared";
constexpr const char* kRawQueue = "responders";
constexpr int kClients = 16;
constexpr int kServers = 4; // echo servers on the far node, and raw responders alike
// Time for every client process to start and warm up, then the measured window.
constexpr bigtime_t kStartDelay = 700000;
constexpr bigtime_t kWindow = 1500000;
constexpr int kThroughputRounds = 3;

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string EchoSignature(int index)
{
    return std::string(kEchoSignature) + "-" + std::to_string(index);
}

// The request both kinds carry: a 'PING' with one int32, as the relayed round trip of
// bench-roundtrip sends it.
BMessage Ping()
{
    BMessage ping('PING');
    ping.AddInt32("value", 1);
    return ping;
}

BMessage Echo(const BMessage& request)
{
    BMessage reply(request);
    reply.what = 'RSLT';
    return reply;
}

std::string Flattened(const BMessage& message)
{
    std::string bytes(static_cast<size_t>(message.FlattenedSize()), '\0');
    message.Flatten(bytes.data(), static_cast<ssize_t>(bytes.size()));
    return bytes;
}

// The bytes the sending daemon puts on NATS for one PING, and those the serving one sends
// back: the raw baseline carries the very same.
std::string RequestBytes()
{
    BMessage envelope(relay::kEnvelope);
    envelope.AddString(relay::kServerNodeField, kNodeB);
    envelope.AddString(relay::kServerSignatureField, EchoSignature(0).c_str());
    BMessage ping = Ping();
    envelope.AddMessage(relay::kClientMessageField, &ping);
    envelope.AddString("kivel:from", kNodeA);
    envelope.AddInt32("kivel:team", ::getpid());
    return Flattened(envelope);
}

std::string ReplyBytes()
{
    return Flattened(Echo(Ping()));
}

// --- Processes

using Settings = std::vector<std::pair<std::string, std::string>>;

// The processes of the cases, each started with this process's environment less the settings
// that place it in a system, plus a node's; their logs would only mix with the figures.
class Processes {
public:
    ~Processes()
    {
        // The daemons stop cleanly on SIGTERM; whatever is left after that is killed.
        for (auto& child : fChildren)
            child->Signal(SIGTERM);
        bigtime_t deadline = system_time() + 3000000;
        for (auto& child : fChildren)
            child->Wait(std::max<bigtime_t>(deadline - system_time(), 0));
    }

    // Standard output to a pipe when `output` is given (its reader handed over).
    pid_t Start(const std::vector<std::string>& argv, const Settings& settings,
                std::unique_ptr<testkit::LineReader>* output = nullptr)
    {
        testkit::Child::Options options;
        options.unset = testkit::kPlacementSettings;
        options.environment = settings;
        options.err = testkit::Child::Stream::kNull;
        options.out = output != nullptr ? testkit::Child::Stream::kPipe : testkit::Child::Stream::kNull;
        fChildren.push_back(std::make_unique<testkit::Child>(
            argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), options));
        if (output != nullptr)
            *output = fChildren.back()->TakeOutput();
        return fChildren.back()->Pid();
    }

    // Runs it to its end: its exit status.
    int Run(const std::vector<std::string>& argv, const Settings& settings) { return Wait(Start(argv, settings)); }

    // SIGKILL, as a crash ends it, and reaped.
    void Kill(pid_t pid)
    {
        auto found = std::find_if(fChildren.begin(), fChildren.end(), [&](const auto& child) { return child->Pid() == pid; });
        if (found == fChildren.end())
            return;
        (*found)->Kill();
        fChildren.erase(found);
    }

    int Wait(pid_t pid)
    {
        auto found = std::find_if(fChildren.begin(), fChildren.end(), [&](const auto& child) { return child->Pid() == pid; });
        if (found == fChildren.end())
            return -1;
        int status = (*found)->Wait(B_INFINITE_TIMEOUT);
        fChildren.erase(found);
        return status;
    }

private:
    std::vector<std::unique_ptr<testkit::Child>> fChildren;
};

// A node: its name and a runtime directory of its own.
struct Node {
    std::string name;
    std::string dir;
    Settings settings;
};

Node MakeNode(const char* name, const std::string& under)
{
    Node node{name, under + "/" + name, {}};
    std::filesystem::create_directories(node.dir + "/run");
    std::filesystem::create_directories(node.dir + "/boot");
    ::chmod((node.dir + "/run").c_str(), 0700);
    node.settings = {{"KIVEL_NODE", name},
                     {"KIVEL_RUNTIME_DIR", node.dir + "/run"},
                     {"KIVEL_BOOT_VOLUME", node.dir + "/boot"},
                     {"KIVEL_ALERT", "stderr"}};
    return node;
}

double Count(const std::string& file)
{
    FILE* in = std::fopen(file.c_str(), "r");
    long long count = -1;
    if (in != nullptr) {
        if (std::fscanf(in, "%lld", &count) != 1)
            count = -1;
        std::fclose(in);
    }
    return static_cast<double>(count);
}

// --- Child modes

class EchoServer : public BApplication {
public:
    explicit EchoServer(const char* signature) : BApplication(signature) {}
    void MessageReceived(BMessage* message) override
    {
        if (message->what != 'PING')
            return BApplication::MessageReceived(message);
        BMessage reply = Echo(*message);
        message->SendReply(&reply);
    }
};

// Waits `micros` from now, to within a few microseconds.
void Hold(bigtime_t micros)
{
    timespec until;
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += static_cast<long>(micros % 1000000) * 1000;
    until.tv_sec += static_cast<time_t>(micros / 1000000) + until.tv_nsec / 1000000000;
    until.tv_nsec %= 1000000000;
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// Answers PING, `work` microseconds after it came, with the name of the node it runs on.
class NodeServer : public BApplication {
public:
    NodeServer(const char* signature, bigtime_t work) : BApplication(signature), fWork(work)
    {
        const char* node = std::getenv("KIVEL_NODE");
        fNode = node != nullptr ? node : "";
        // Held as long as asked, not the default 50 us of slack more.
        ::prctl(PR_SET_TIMERSLACK, 1UL);
    }
    void MessageReceived(BMessage* message) override
    {
        if (message->what != 'PING')
            return BApplication::MessageReceived(message);
        if (fWork > 0)
            Hold(fWork);
        BMessage reply('RSLT');
        reply.AddString("node", fNode.c_str());
        message->SendReply(&reply);
    }

private:
    bigtime_t fWork;
    std::string fNode;
};

natsConnection* ConnectRaw(const char* url)
{
    natsOptions* options = nullptr;
    natsOptions_Create(&options);
    natsOptions_SetURL(options, url);
    // As the daemons do: publishes go out at once.
    natsOptions_SetSendAsap(options, true);
    natsConnection* connection = nullptr;
    natsStatus status = natsConnection_Connect(&connection, options);
    natsOptions_Destroy(options);
    return status == NATS_OK ? connection : nullptr;
}

void Respond(natsConnection* connection, natsSubscription*, natsMsg* message, void* closure)
{
    const std::string* reply = static_cast<const std::string*>(closure);
    if (natsMsg_GetReply(message) != nullptr)
        natsConnection_Publish(connection, natsMsg_GetReply(message), reply->data(), static_cast<int>(reply->size()));
    natsMsg_Destroy(message);
}

// Answers on `subject` with `subscriptions` subscriptions in the responders' queue group, all on
// one connection.
int RawResponder(const char* url, const char* subject, int subscriptions)
{
    natsConnection* connection = ConnectRaw(url);
    if (connection == nullptr)
        return 1;
    static const std::string reply = ReplyBytes();
    for (int i = 0; i < subscriptions; ++i) {
        natsSubscription* subscription = nullptr;
        natsConnection_QueueSubscribe(&subscription, connection, subject, kRawQueue, Respond,
                                      const_cast<std::string*>(&reply));
    }
    natsConnection_Flush(connection);
    std::printf("ready\n");
    std::fflush(stdout);
    // Serves until the bench ends it.
    for (;;)
        ::pause();
}

bool RawRoundTrip(natsConnection* connection, const std::string& request, const char* subject = kRawSubject)
{
    natsMsg* reply = nullptr;
    natsStatus status =
        natsConnection_Request(&reply, connection, subject, request.data(), static_cast<int>(request.size()), 10000);
    bool answered = status == NATS_OK && natsMsg_GetDataLength(reply) > 0;
    natsMsg_Destroy(reply);
    return answered;
}

bool RemoteRoundTrip(const KIVEL_Messenger& relay, BMessage& request, BMessage& reply)
{
    request.MakeEmpty();
    request.AddInt32("value", 1);
    return relay.SendMessage(&request, &reply, B_INFINITE_TIMEOUT, 10000000) == B_OK && reply.what == 'RSLT';
}

// "12,34,56" -> its process ids.
std::vector<pid_t> PidList(const char* text)
{
    std::vector<pid_t> pids;
    for (const char* at = text; *at != '\0';) {
        char* end = nullptr;
        long pid = std::strtol(at, &end, 10);
        if (end == at)
            break;
        pids.push_back(static_cast<pid_t>(pid));
        at = *end == ',' ? end + 1 : end;
    }
    return pids;
}

std::string PidText(const std::vector<pid_t>& pids)
{
    std::string text;
    for (pid_t pid : pids)
        text += (text.empty() ? "" : ",") + std::to_string(pid);
    return text;
}

// The CPU of each kind counts the processes that take part in it besides this one: for the
// relayed kind the nats-server, both daemons and the echo servers, for the raw kind the
// nats-server and the responders.
int Latency(const char* url, int rounds, int batches, std::vector<pid_t> remoteProcesses,
            std::vector<pid_t> natsProcesses)
{
    natsConnection* connection = ConnectRaw(url);
    if (connection == nullptr)
        return 1;
    KIVEL_Messenger relay(BMessenger(relay::kDaemonSignature), kNodeB, EchoSignature(0).c_str());
    // The same server named as any node that runs it, which only the other node does.
    KIVEL_Messenger anyNode(BMessenger(relay::kDaemonSignature), relay::kAnyNode, EchoSignature(0).c_str());
    auto request = std::make_shared<BMessage>('PING');
    auto reply = std::make_shared<BMessage>();
    std::string raw = RequestBytes();
    bool failed = false;
    std::vector<Contender> contenders = {
        {"remote", [&](int count) {
             for (int i = 0; i < count && !failed; ++i)
                 failed = !RemoteRoundTrip(relay, *request, *reply);
         },
         remoteProcesses},
        {"anynode_remote", [&](int count) {
             for (int i = 0; i < count && !failed; ++i)
                 failed = !RemoteRoundTrip(anyNode, *request, *reply);
         },
         std::move(remoteProcesses)},
        {"nats", [&](int count) {
             for (int i = 0; i < count && !failed; ++i)
                 failed = !RawRoundTrip(connection, raw);
         },
         std::move(natsProcesses)},
    };
    std::map<std::string, RaceResult> medians = Race(contenders, rounds, batches);
    if (failed)
        return 1;
    for (const char* kind : {"remote", "anynode_remote", "nats"})
        std::printf("%s_us %f\n%s_cpu_us %f\n", kind, medians[kind].micros, kind, medians[kind].cpuMicros);
    natsConnection_Destroy(connection);
    return 0;
}

bool WriteCount(const char* file, long long count)
{
    FILE* out = std::fopen(file, "w");
    if (out == nullptr)
        return false;
    std::fprintf(out, "%lld\n", count);
    return std::fclose(out) == 0;
}

// Round trips of one kind from `start` to `end`, those from `start` on counted into `file`.
int Throughput(bool remote, const char* target, bigtime_t start, bigtime_t end, const char* file)
{
    natsConnection* connection = remote ? nullptr : ConnectRaw(target);
    if (!remote && connection == nullptr)
        return 1;
    std::unique_ptr<KIVEL_Messenger> relay;
    if (remote)
        relay = std::make_unique<KIVEL_Messenger>(BMessenger(relay::kDaemonSignature), kNodeB, target);
    BMessage request('PING');
    BMessage reply;
    std::string raw = RequestBytes();
    long long count = 0;
    for (bigtime_t now = system_time(); now < end; now = system_time()) {
        bool answered = remote ? RemoteRoundTrip(*relay, request, reply) : RawRoundTrip(connection, raw);
        if (!answered)
            return 1;
        if (now >= start)
            ++count;
    }
    if (connection != nullptr)
        natsConnection_Destroy(connection);
    return WriteCount(file, count) ? 0 : 1;
}

// One client keeping kAsyncInFlight requests in flight through the relay, over the kServers
// echo servers in turn as the raw requests are spread over the kServers responders: each
// answer, handed to the application's handler, sends the next until `end`; those answered
// from `start` on are counted into `file`.
class AsyncClient : public BApplication {
public:
    AsyncClient(bigtime_t start, bigtime_t end, const char* file)
        : BApplication("application/x-vnd.kivel-bench-remote-async"), fStart(start), fEnd(end), fFile(file)
    {
        for (int i = 0; i < kServers; ++i)
            fRelays.push_back(std::make_unique<KIVEL_Messenger>(BMessenger(relay::kDaemonSignature), kNodeB,
                                                               EchoSignature(i).c_str()));
    }

    void ReadyToRun() override
    {
        for (int i = 0; i < kAsyncInFlight; ++i)
            Send();
    }

    void MessageReceived(BMessage* message) override
    {
        if (message->what != 'RSLT' && message->what != relay::kErrorReply)
            return BApplication::MessageReceived(message);
        --fInFlight;
        bigtime_t now = system_time();
        if (message->what != 'RSLT' && !fFailed) {
            // Kept beside the count for the bench to print: this process's own output goes nowhere.
            fFailed = true;
            const char* reason = "";
            message->FindString(relay::kReasonField, &reason);
            bool mayHaveRun = false;
            message->FindBool(relay::kMayHaveRunField, &mayHaveRun);
            std::FILE* out = std::fopen((std::string(fFile) + ".error").c_str(), "w");
            if (out != nullptr) {
                std::fprintf(out, "status %d, may have run %s: %s\n", static_cast<int>(message->FindInt32(relay::kStatusField)),
                             mayHaveRun ? "true" : "false", reason);
                std::fclose(out);
            }
        }
        if (now >= fStart && now < fEnd)
            ++fCount;
        if (now < fEnd && !fFailed)
            Send();
        else if (fInFlight == 0)
            Quit();
    }

    int Result() const { return !fFailed && WriteCount(fFile, fCount) ? 0 : 1; }

private:
    void Send()
    {
        BMessage ping = Ping();
        if (fRelays[fNext++ % fRelays.size()]->SendMessage(&ping, this, B_INFINITE_TIMEOUT) == B_OK) {
            ++fInFlight;
            return;
        }
        fFailed = true;
        if (fInFlight == 0)
            Quit();
    }

    bigtime_t fStart;
    bigtime_t fEnd;
    const char* fFile;
    std::vector<std::unique_ptr<KIVEL_Messenger>> fRelays;
    size_t fNext = 0;
    int fInFlight = 0;
    long long fCount = 0;
    bool fFailed = false;
};

int AsyncThroughput(bigtime_t start, bigtime_t end, const char* file)
{
    AsyncClient client(start, end, file);
    client.Run();
    return client.Result();
}

// The raw kind of the same: kAsyncInFlight requests in flight on one connection, their answers
// taken by one asynchronous subscription to the connection's inbox, each sending the next.
struct AsyncRequester {
    natsConnection* connection = nullptr;
    std::string request = RequestBytes();
    std::string inbox;
    bigtime_t start = 0;
    bigtime_t end = 0;
    std::atomic<long long> count{0};
    std::atomic<int> inFlight{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> done{false};
    std::atomic<uint64> next{0};

    void Send()
    {
        std::string reply = inbox + "." + std::to_string(next++);
        // Counted first: the answer may come on the subscription's thread before the publish returns.
        ++inFlight;
        if (natsConnection_PublishRequest(connection, kRawSubject, reply.c_str(), request.data(),
                                          static_cast<int>(request.size()))
            != NATS_OK) {
            failed = true;
            if (--inFlight == 0)
                done = true;
        }
    }

    static void OnReply(natsConnection*, natsSubscription*, natsMsg* message, void* closure)
    {
        auto* self = static_cast<AsyncRequester*>(closure);
        bool answered = natsMsg_GetDataLength(message) > 0;
        natsMsg_Destroy(message);
        int left = --self->inFlight;
        bigtime_t now = system_time();
        self->failed = self->failed || !answered;
        if (now >= self->start && now < self->end)
            ++self->count;
        if (now < self->end && !self->failed)
            self->Send();
        else if (left == 0)
            self->done = true;
    }
};

int RawAsyncThroughput(const char* url, bigtime_t start, bigtime_t end, const char* file)
{
    AsyncRequester requester;
    requester.connection = ConnectRaw(url);
    if (requester.connection == nullptr)
        return 1;
    requester.start = start;
    requester.end = end;
    char* inbox = nullptr;
    natsInbox_Create(&inbox);
    requester.inbox = inbox;
    natsInbox_Destroy(inbox);
    natsSubscription* subscription = nullptr;
    if (natsConnection_Subscribe(&subscription, requester.connection, (requester.inbox + ".*").c_str(),
                                 AsyncRequester::OnReply, &requester)
            != NATS_OK
        || natsConnection_Flush(requester.connection) != NATS_OK)
        return 1;
    for (int i = 0; i < kAsyncInFlight; ++i)
        requester.Send();
    while (!requester.done)
        snooze(10000);
    natsSubscription_Destroy(subscription);
    natsConnection_Destroy(requester.connection);
    return !requester.failed && WriteCount(file, requester.count) ? 0 : 1;
}

double AsyncThroughputs(Processes& processes, const Node& node, bool remote, const std::string& url,
                        const std::string& dir)
{
    bigtime_t start = system_time() + kStartDelay;
    bigtime_t end = start + kWindow;
    std::string file = dir + "/count-async";
    std::vector<std::string> argv = {"/proc/self/exe", remote ? "--remote-async-client" : "--remote-async-requester",
                                     url, std::to_string(start), std::to_string(end), file};
    Settings settings = node.settings;
    settings.emplace_back("KIVEL_REPLY_SPIN_US", "0");
    if (processes.Wait(processes.Start(argv, remote ? settings : Settings{})) != 0) {
        std::fprintf(stderr, "bench-remote: the %s client with requests in flight failed\n",
                     remote ? "relayed" : "raw NATS");
        if (std::FILE* error = std::fopen((file + ".error").c_str(), "r"); error != nullptr) {
            char line[1024];
            if (std::fgets(line, sizeof line, error) != nullptr)
                std::fprintf(stderr, "bench-remote: its first error reply: %s", line);
            std::fclose(error);
        }
        return -1;
    }
    return Count(file) * 1e6 / static_cast<double>(kWindow);
}

// kClients threads sending raw requests over one connection from `start` to `end`; those from
// `start` on counted into `file`.
int SharedThroughput(const char* url, bigtime_t start, bigtime_t end, const char* file)
{
    natsConnection* connection = ConnectRaw(url);
    if (connection == nullptr)
        return 1;
    std::string raw = RequestBytes();
    std::atomic<long long> count{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> requesters;
    for (int i = 0; i < kClients; ++i)
        requesters.emplace_back([&] {
            for (bigtime_t now = system_time(); now < end && !failed; now = system_time()) {
                if (!RawRoundTrip(connection, raw, kSharedSubject))
                    failed = true;
                else if (now >= start)
                    ++count;
            }
        });
    for (std::thread& requester : requesters)
        requester.join();
    natsConnection_Destroy(connection);
    return !failed && WriteCount(file, count) ? 0 : 1;
}

double SharedThroughputs(Processes& processes, const std::string& url, const std::string& dir)
{
    bigtime_t start = system_time() + kStartDelay;
    bigtime_t end = start + kWindow;
    std::string file = dir + "/count-shared";
    pid_t requesters = processes.Start({"/proc/self/exe", "--remote-shared-requesters", url, std::to_string(start),
                                        std::to_string(end), file},
                                       {});
    if (processes.Wait(requesters) != 0) {
        std::fprintf(stderr, "bench-remote: the raw NATS requesters on one connection failed\n");
        return -1;
    }
    return Count(file) * 1e6 / static_cast<double>(kWindow);
}

double Throughputs(Processes& processes, const Node& node, bool remote, const std::string& url,
                   const std::string& dir)
{
    bigtime_t start = system_time() + kStartDelay;
    bigtime_t end = start + kWindow;
    std::vector<pid_t> clients;
    std::vector<std::string> files;
    for (int i = 0; i < kClients; ++i) {
        files.push_back(dir + "/count-" + std::to_string(i));
        std::string target = remote ? EchoSignature(i % kServers) : url;
        // The clients wait for their replies in poll(), not spinning: sixteen of them would
        // take the cores from the daemons and measure that.
        Settings settings = node.settings;
        settings.emplace_back("KIVEL_REPLY_SPIN_US", "0");
        clients.push_back(processes.Start({"/proc/self/exe", remote ? "--remote-client" : "--remote-requester", target,
                                           std::to_string(start), std::to_string(end), files.back()},
                                          settings));
    }
    double total = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
        double count = processes.Wait(clients[i]) == 0 ? Count(files[i]) : -1;
        if (count < 0) {
            std::fprintf(stderr, "bench-remote: a %s client failed\n", remote ? "relayed" : "raw NATS");
            return -1;
        }
        total += count;
    }
    return total * 1e6 / static_cast<double>(kWindow);
}

// --- A service on any node

// Round trips to `signature` on `node` from `start` to `end`; those from `start` on and the CPU
// this process spent on them written to `file`.
int AnyNodeClient(const char* node, const char* signature, bigtime_t start, bigtime_t end, const char* file)
{
    KIVEL_Messenger relay(BMessenger(relay::kDaemonSignature), node, signature);
    BMessage request('PING');
    BMessage reply;
    long long count = 0;
    double cpuAtStart = -1;
    for (bigtime_t now = system_time(); now < end; now = system_time()) {
        if (!RemoteRoundTrip(relay, request, reply))
            return 1;
        if (now >= start) {
            if (cpuAtStart < 0)
                cpuAtStart = ProcessCpuMicros(0);
            ++count;
        }
    }
    FILE* out = std::fopen(file, "w");
    if (out == nullptr)
        return 1;
    std::fprintf(out, "%lld %.1f\n", count, cpuAtStart < 0 ? 0 : ProcessCpuMicros(0) - cpuAtStart);
    return std::fclose(out) == 0 ? 0 : 1;
}

// Calls `signature` on `nodes` until it is ended, a random time after each answer (`gap` on
// the average, at most ten times that), and says on standard
// output where its requests end, with the time of the answer: "<node> T" when the node that
// answers is another than the last one's, and "error SENT T STATUS MAY_HAVE_RUN" for each
// error reply.
int FailoverClient(const char* nodes, const char* signature, bigtime_t gap)
{
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    // Exponential: where one gap began says nothing of when it ends.
    std::exponential_distribution<double> gaps(1.0 / static_cast<double>(gap));
    KIVEL_Messenger relay(BMessenger(relay::kDaemonSignature), nodes, signature);
    BMessage request('PING');
    BMessage reply;
    std::string last;
    for (;;) {
        request.MakeEmpty();
        request.AddInt32("value", 1);
        bigtime_t sent = system_time();
        status_t status = relay.SendMessage(&request, &reply, B_INFINITE_TIMEOUT, kFailoverPhase);
        bigtime_t answered = system_time();
        if (status != B_OK)
            return 1;
        if (reply.what == relay::kErrorReply) {
            bool mayHaveRun = true;
            reply.FindBool(relay::kMayHaveRunField, &mayHaveRun);
            std::printf("error %lld %lld %d %d\n", static_cast<long long>(sent), static_cast<long long>(answered),
                        static_cast<int>(reply.FindInt32(relay::kStatusField)), mayHaveRun ? 1 : 0);
            last = "error";
        } else {
            const char* node = "?";
            reply.FindString("node", &node);
            if (last != node)
                std::printf("%s %lld\n", node, static_cast<long long>(answered));
            last = node;
        }
        std::fflush(stdout);
        snooze(std::min<bigtime_t>(static_cast<bigtime_t>(gaps(random)), 10 * gap));
    }
}

// The lines of several processes' standard output, in the order they come.
class Lines {
public:
    void Add(int fd)
    {
        fFds.push_back(fd);
        fBuffered.emplace_back();
    }

    // The next whole line of any of them before `deadline` (its index in `which`): false when
    // none came in time or one ended.
    bool Next(bigtime_t deadline, size_t* which, std::string* line)
    {
        for (;;) {
            for (size_t i = 0; i < fFds.size(); ++i) {
                size_t end = fBuffered[i].find('\n');
                if (end != std::string::npos) {
                    *which = i;
                    *line = fBuffered[i].substr(0, end);
                    fBuffered[i].erase(0, end + 1);
                    return true;
                }
            }
            bigtime_t left = deadline - system_time();
            if (left <= 0)
                return false;
            std::vector<pollfd> items;
            for (int fd : fFds)
                items.push_back({fd, POLLIN, 0});
            int ready = ::poll(items.data(), items.size(), static_cast<int>(left / 1000) + 1);
            if (ready < 0 && errno != EINTR)
                return false;
            for (size_t i = 0; ready > 0 && i < items.size(); ++i) {
                if (items[i].revents == 0)
                    continue;
                char buffer[4096];
                ssize_t n = ::read(fFds[i], buffer, sizeof buffer);
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                    return false;
                if (n > 0)
                    fBuffered[i].append(buffer, static_cast<size_t>(n));
            }
        }
    }

private:
    std::vector<int> fFds;
    std::vector<std::string> fBuffered;
};

struct Rate {
    double rps = -1;
    double cpuMicros = 0; // every process of the case, per request
};

// kClients clients on `from` calling `signature` on any node: their requests a second and the
// CPU per request of every process of the case, those in `served` (all but the clients) read
// from here over the window.
Rate Spread(Processes& processes, const Node& from, const char* signature, const std::vector<pid_t>& served,
                  const std::string& dir)
{
    bigtime_t start = system_time() + kStartDelay;
    bigtime_t end = start + kWindow;
    std::vector<pid_t> clients;
    std::vector<std::string> files;
    for (int i = 0; i < kClients; ++i) {
        files.push_back(dir + "/spread-" + std::to_string(i));
        Settings settings = from.settings;
        settings.emplace_back("KIVEL_REPLY_SPIN_US", "0");
        clients.push_back(processes.Start({"/proc/self/exe", "--anynode-client", relay::kAnyNode, signature,
                                           std::to_string(start), std::to_string(end), files.back()},
                                          settings));
    }
    auto sleepUntil = [](bigtime_t when) {
        for (bigtime_t now = system_time(); now < when; now = system_time())
            snooze(when - now);
    };
    // This process only waits meanwhile: its CPU is left out.
    sleepUntil(start);
    double cpuBefore = CpuMicros(served) - ProcessCpuMicros(0);
    sleepUntil(end);
    double cpuAfter = CpuMicros(served) - ProcessCpuMicros(0);
    long long total = 0;
    double clientCpu = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
        long long count = -1;
        double cpu = 0;
        FILE* in = processes.Wait(clients[i]) == 0 ? std::fopen(files[i].c_str(), "r") : nullptr;
        if (in != nullptr) {
            if (std::fscanf(in, "%lld %lf", &count, &cpu) != 2)
                count = -1;
            std::fclose(in);
        }
        if (count < 0) {
            std::fprintf(stderr, "bench-remote: a client of any node failed\n");
            return {};
        }
        total += count;
        clientCpu += cpu;
    }
    Rate result;
    result.rps = static_cast<double>(total) * 1e6 / static_cast<double>(kWindow);
    if (total > 0)
        result.cpuMicros = (cpuAfter - cpuBefore + clientCpu) / static_cast<double>(total);
    return result;
}

// What one kill of c's daemon did, in milliseconds from the kill.
struct Failover {
    double answered = 0; // the first request answered from b
    double exited = 0;   // the killed daemon reaped: its connections closed
    double blind = 0;    // the last request sent after the kill that still went to c
    std::vector<double> lost; // each request answered with an error: when
};

// kFailovers times: every client's requests answered from c, c's daemon killed, until every
// client has had one answered from b; then c's daemon started again.
bool Failovers(Processes& processes, const Node& a, const Node& c, pid_t* cDaemon, const std::string& url,
               std::vector<Failover>* runs)
{
    const std::string nodes = std::string(kNodeC) + "," + kNodeB;
    std::vector<pid_t> clients;
    Lines lines;
    std::vector<std::unique_ptr<testkit::LineReader>> outputs(kFailoverClients);
    for (int i = 0; i < kFailoverClients; ++i) {
        Settings settings = a.settings;
        settings.emplace_back("KIVEL_REPLY_SPIN_US", "0");
        clients.push_back(processes.Start({"/proc/self/exe", "--failover-client", nodes, kFailoverSignature,
                                           std::to_string(kFailoverGap)},
                                          settings, &outputs[i]));
        lines.Add(outputs[i]->Fd());
    }
    auto stop = [&](const char* why) {
        for (pid_t client : clients)
            processes.Kill(client);
        if (why != nullptr)
            std::fprintf(stderr, "bench-remote: %s\n", why);
        return why == nullptr;
    };
    std::vector<std::string> at(kFailoverClients); // where each client's last answer came from
    // Reads lines until `done` holds or the phase runs out; `seen` is told of each: where it
    // ended, when it was sent (errors only) and answered.
    using Seen = std::function<void(size_t, const std::string&, bigtime_t, bigtime_t)>;
    auto follow = [&](const std::function<bool()>& done, const Seen& seen) {
        bigtime_t deadline = system_time() + kFailoverPhase;
        while (!done()) {
            size_t which;
            std::string line;
            if (!lines.Next(deadline, &which, &line))
                return false;
            char what[64];
            long long first = 0;
            long long second = 0;
            int fields = std::sscanf(line.c_str(), "%63s %lld %lld", what, &first, &second);
            if (fields < 2)
                continue;
            at[which] = what;
            bool error = std::strcmp(what, "error") == 0 && fields == 3;
            seen(which, what, error ? first : -1, error ? second : first);
        }
        return true;
    };
    auto allAt = [&](const char* node) {
        return std::all_of(at.begin(), at.end(), [&](const std::string& where) { return where == node; });
    };
    auto millis = [](bigtime_t micros) { return static_cast<double>(micros) / 1000; };
    for (int round = 0; round < kFailovers; ++round) {
        if (!follow([&] { return allAt(kNodeC); }, [](size_t, const std::string&, bigtime_t, bigtime_t) {}))
            return stop("the failover clients were not all answered from bench-c");
        std::vector<bigtime_t> fromB(kFailoverClients, -1);
        Failover run;
        bigtime_t kill = system_time();
        processes.Kill(*cDaemon);
        run.exited = millis(system_time() - kill);
        bool moved = follow(
            [&] { return std::none_of(fromB.begin(), fromB.end(), [](bigtime_t time) { return time < 0; }); },
            [&](size_t which, const std::string& what, bigtime_t sent, bigtime_t answered) {
                if (what == kNodeB && fromB[which] < 0)
                    fromB[which] = answered;
                if (what == "error") {
                    run.lost.push_back(millis(answered - kill));
                    run.blind = std::max(run.blind, millis(sent - kill));
                }
            });
        if (!moved)
            return stop("the failover clients were not all answered from bench-b");
        run.answered = millis(*std::min_element(fromB.begin(), fromB.end()) - kill);
        runs->push_back(run);
        *cDaemon = processes.Start({BinDir() + "/kiveld", "--nats", url}, c.settings);
        if (processes.Run({BinDir() + "/kivel", "roster", "--wait", relay::kDaemonSignature}, c.settings) != 0)
            return stop("the relay daemon of bench-c did not start again");
    }
    return stop(nullptr);
}

} // namespace

int RunRemoteChild(int argc, char** argv)
{
    if (argc < 2)
        return -1;
    std::string mode = argv[1];
    if (mode == "--remote-echo" && argc == 3) {
        EchoServer server(argv[2]);
        server.Run();
        return 0;
    }
    if (mode == "--remote-responder" && argc == 3)
        return RawResponder(argv[2], kRawSubject, 1);
    if (mode == "--remote-shared-responder" && argc == 3)
        return RawResponder(argv[2], kSharedSubject, kServers);
    if (mode == "--remote-shared-requesters" && argc == 6)
        return SharedThroughput(argv[2], std::atoll(argv[3]), std::atoll(argv[4]), argv[5]);
    if (mode == "--remote-latency" && argc == 7)
        return Latency(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), PidList(argv[5]), PidList(argv[6]));
    if (mode == "--remote-node-server" && argc == 4) {
        NodeServer server(argv[2], std::atoll(argv[3]));
        server.Run();
        return 0;
    }
    if (mode == "--anynode-client" && argc == 7)
        return AnyNodeClient(argv[2], argv[3], std::atoll(argv[4]), std::atoll(argv[5]), argv[6]);
    if (mode == "--failover-client" && argc == 5)
        return FailoverClient(argv[2], argv[3], std::atoll(argv[4]));
    if (mode == "--remote-async-client" && argc == 6)
        return AsyncThroughput(std::atoll(argv[3]), std::atoll(argv[4]), argv[5]);
    if (mode == "--remote-async-requester" && argc == 6)
        return RawAsyncThroughput(argv[2], std::atoll(argv[3]), std::atoll(argv[4]), argv[5]);
    if ((mode == "--remote-client" || mode == "--remote-requester") && argc == 6)
        return Throughput(mode == "--remote-client", argv[2], std::atoll(argv[3]), std::atoll(argv[4]), argv[5]);
    return -1;
}

std::map<std::string, double> RunRemoteCases(const RemoteParts& parts, int rounds, int batches)
{
    std::string dir = (std::filesystem::temp_directory_path() / "kivel-bench-remote-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr)
        return {};
    std::map<std::string, double> figures;
    {
        Processes processes;
        auto fail = [&](const char* what) {
            std::fprintf(stderr, "bench-remote: %s\n", what);
            return std::map<std::string, double>{};
        };
        std::unique_ptr<testkit::NatsServer> nats;
        try {
            nats = std::make_unique<testkit::NatsServer>();
        } catch (const std::exception& error) {
            return fail(error.what());
        }
        const std::string url = nats->Url();
        std::vector<pid_t> remoteProcesses = {nats->Pid()};
        std::vector<pid_t> natsProcesses = {nats->Pid()};
        // Every process but the clients, for the CPU of the spread.
        std::vector<pid_t> served = {nats->Pid()};

        Node a = MakeNode(kNodeA, dir);
        Node b = MakeNode(kNodeB, dir);
        Node c = MakeNode(kNodeC, dir);
        const bool threeNodes = parts.spread || parts.failover;
        const std::string kiveld = BinDir() + "/kiveld";
        const std::string kivel = BinDir() + "/kivel";
        pid_t cDaemon = -1;
        for (const Node* node : {&a, &b, &c}) {
            if (node == &c && !threeNodes)
                continue;
            pid_t daemon = processes.Start({kiveld, "--nats", url}, node->settings);
            if (node == &c)
                cDaemon = daemon;
            else
                remoteProcesses.push_back(daemon);
            served.push_back(daemon);
            if (processes.Run({kivel, "roster", "--wait", relay::kDaemonSignature}, node->settings) != 0)
                return fail("a relay daemon did not start");
        }
        auto startServer = [&](const Node& node, const std::vector<std::string>& argv) {
            pid_t server = processes.Start(argv, node.settings);
            return processes.Run({kivel, "roster", "--wait", argv[2]}, node.settings) == 0 ? server : -1;
        };
        if (parts.latency || parts.throughput) {
            for (int i = 0; i < kServers; ++i) {
                pid_t server = startServer(b, {"/proc/self/exe", "--remote-echo", EchoSignature(i)});
                if (server < 0)
                    return fail("an echo server did not start");
                remoteProcesses.push_back(server);
                std::unique_ptr<testkit::LineReader> ready;
                natsProcesses.push_back(processes.Start({"/proc/self/exe", "--remote-responder", url}, {}, &ready));
                if (!ready->WaitForLine("ready", 10000000))
                    return fail("a raw NATS responder did not start");
            }
            std::unique_ptr<testkit::LineReader> sharedReady;
            processes.Start({"/proc/self/exe", "--remote-shared-responder", url}, {}, &sharedReady);
            if (!sharedReady->WaitForLine("ready", 10000000))
                return fail("the raw NATS responders on one connection did not start");
        }
        const std::string work = std::to_string(kSpreadWork);
        if (parts.spread) {
            for (auto [node, signature] : {std::pair{&b, kSpreadOneSignature}, std::pair{&b, kSpreadTwoSignature},
                                           std::pair{&c, kSpreadTwoSignature}}) {
                pid_t server = startServer(*node, {"/proc/self/exe", "--remote-node-server", signature, work});
                if (server < 0)
                    return fail("a server of the spread did not start");
                served.push_back(server);
            }
        }
        if (parts.failover) {
            for (const Node* node : {&b, &c})
                if (startServer(*node, {"/proc/self/exe", "--remote-node-server", kFailoverSignature, "0"}) < 0)
                    return fail("a server of the failover did not start");
        }
        if (processes.Run({kivel, "nodes", "--wait", kNodeB}, a.settings) != 0
            || (threeNodes && processes.Run({kivel, "nodes", "--wait", kNodeC}, a.settings) != 0))
            return fail("node bench-a does not hear the other nodes");

        if (parts.latency) {
            std::unique_ptr<testkit::LineReader> latencyOut;
            pid_t latency = processes.Start(
                {"/proc/self/exe", "--remote-latency", url, std::to_string(rounds), std::to_string(batches),
                 PidText(remoteProcesses), PidText(natsProcesses)},
                a.settings, &latencyOut);
            constexpr size_t kLatencyFigures = 6;
            for (size_t i = 0; i < kLatencyFigures; ++i) {
                std::string line = latencyOut->ReadLine(600000000);
                char key[32];
                double value;
                if (std::sscanf(line.c_str(), "%31s %lf", key, &value) == 2)
                    figures[key] = value;
            }
            if (processes.Wait(latency) != 0 || figures.size() != kLatencyFigures)
                return fail("the latency round trips failed");
        }

        if (parts.throughput) {
            // The machine's load changes from one window to the next: the two kinds take
            // turns, and each one's median counts.
            std::vector<double> remote16, nats16, oneConnection16, remoteAsync, natsAsync;
            for (int round = 0; round < kThroughputRounds; ++round) {
                remote16.push_back(Throughputs(processes, a, true, url, dir));
                nats16.push_back(Throughputs(processes, a, false, url, dir));
                oneConnection16.push_back(SharedThroughputs(processes, url, dir));
                remoteAsync.push_back(AsyncThroughputs(processes, a, true, url, dir));
                natsAsync.push_back(AsyncThroughputs(processes, a, false, url, dir));
                if (remote16.back() < 0 || nats16.back() <= 0 || oneConnection16.back() <= 0
                    || remoteAsync.back() <= 0 || natsAsync.back() <= 0)
                    return fail("the throughput round trips failed");
            }
            figures["remote16_rps"] = Median(remote16);
            figures["nats16_rps"] = Median(nats16);
            figures["nats16_oneconn_rps"] = Median(oneConnection16);
            figures["remote_async_rps"] = Median(remoteAsync);
            figures["nats_async_rps"] = Median(natsAsync);
        }

        if (parts.spread) {
            // One serving node and two take turns, as above.
            std::vector<Rate> one, two;
            for (int round = 0; round < kThroughputRounds; ++round) {
                one.push_back(Spread(processes, a, kSpreadOneSignature, served, dir));
                two.push_back(Spread(processes, a, kSpreadTwoSignature, served, dir));
                if (one.back().rps <= 0 || two.back().rps <= 0)
                    return fail("the spread over the nodes failed");
            }
            auto median = [](const std::vector<Rate>& values, double Rate::*figure) {
                std::vector<double> taken;
                for (const Rate& value : values)
                    taken.push_back(value.*figure);
                return Median(taken);
            };
            figures["anynode_spread_rps"] = median(two, &Rate::rps);
            figures["anynode_spread_cpu_us"] = median(two, &Rate::cpuMicros);
            figures["anynode_spread_one_rps"] = median(one, &Rate::rps);
            figures["anynode_spread_one_cpu_us"] = median(one, &Rate::cpuMicros);
        }

        if (parts.failover) {
            std::vector<Failover> runs;
            if (!Failovers(processes, a, c, &cDaemon, url, &runs))
                return fail("the failover failed");
            std::vector<double> answered, exited, blind, lost, lostWaits;
            for (const Failover& run : runs) {
                answered.push_back(run.answered);
                exited.push_back(run.exited);
                blind.push_back(run.blind);
                lost.push_back(static_cast<double>(run.lost.size()));
                lostWaits.insert(lostWaits.end(), run.lost.begin(), run.lost.end());
            }
            figures["failover_ms"] = Median(answered);
            figures["failover_max_ms"] = *std::max_element(answered.begin(), answered.end());
            figures["failover_exit_ms"] = Median(exited);
            figures["failover_blind_ms"] = Median(blind);
            figures["failover_lost"] = Median(lost);
            if (!lostWaits.empty())
                figures["failover_lost_ms"] = Median(lostWaits);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    auto ratio = [&](const char* key, const char* numerator, const char* denominator) {
        if (figures.count(numerator) > 0 && figures.count(denominator) > 0 && figures[denominator] != 0)
            figures[key] = figures[numerator] / figures[denominator];
    };
    ratio("remote_ratio", "remote_us", "nats_us");
    ratio("remote_cpu_ratio", "remote_cpu_us", "nats_cpu_us");
    ratio("anynode_remote_ratio", "anynode_remote_us", "remote_us");
    ratio("anynode_remote_cpu_ratio", "anynode_remote_cpu_us", "remote_cpu_us");
    ratio("remote16_ratio", "remote16_rps", "nats16_rps");
    ratio("remote16_oneconn_ratio", "remote16_rps", "nats16_oneconn_rps");
    ratio("anynode_spread_ratio", "anynode_spread_rps", "anynode_spread_one_rps");
    ratio("remote_async_ratio", "remote_async_rps", "nats_async_rps");
    return figures;
}

} // namespace kivel::bench
