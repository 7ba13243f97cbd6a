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
#include <memory>
#include <netinet/in.h>
#include <poll.h>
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
#include "RelayProtocol.h"

extern char** environ;

namespace kivel::bench {

namespace {

constexpr const char* kNodeA = "bench-a";
constexpr const char* kNodeB = "bench-b";
constexpr const char* kEchoSignature = "application/x-vnd.kivel-bench-remote-echo";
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
    auto request = std::make_shared<BMessage>('PING');
    auto reply = std::make_shared<BMessage>();
    std::string raw = RequestBytes();
    bool failed = false;
    std::vector<Contender> contenders = {
        {"remote", [&](int count) {
             for (int i = 0; i < count && !failed; ++i)
                 failed = !RemoteRoundTrip(relay, *request, *reply);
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
    std::printf("remote_us %f\nremote_cpu_us %f\nnats_us %f\nnats_cpu_us %f\n", medians["remote"].micros,
                medians["remote"].cpuMicros, medians["nats"].micros, medians["nats"].cpuMicros);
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
        fFailed = fFailed || message->what != 'RSLT';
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
    if (mode == "--remote-async-client" && argc == 6)
        return AsyncThroughput(std::atoll(argv[3]), std::atoll(argv[4]), argv[5]);
    if (mode == "--remote-async-requester" && argc == 6)
        return RawAsyncThroughput(argv[2], std::atoll(argv[3]), std::atoll(argv[4]), argv[5]);
    if ((mode == "--remote-client" || mode == "--remote-requester") && argc == 6)
        return Throughput(mode == "--remote-client", argv[2], std::atoll(argv[3]), std::atoll(argv[4]), argv[5]);
    return -1;
}

std::map<std::string, double> RunRemoteCases(int rounds, int batches)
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

        Node a = MakeNode(kNodeA, dir);
        Node b = MakeNode(kNodeB, dir);
        const std::string kiveld = BinDir() + "/kiveld";
        const std::string kivel = BinDir() + "/kivel";
        for (const Node* node : {&a, &b}) {
            remoteProcesses.push_back(processes.Start({kiveld, "--nats", url}, node->settings));
            if (processes.Run({kivel, "roster", "--wait", relay::kDaemonSignature}, node->settings) != 0)
                return fail("a relay daemon did not start");
        }
        for (int i = 0; i < kServers; ++i) {
            remoteProcesses.push_back(processes.Start({"/proc/self/exe", "--remote-echo", EchoSignature(i)}, b.settings));
            if (processes.Run({kivel, "roster", "--wait", EchoSignature(i)}, b.settings) != 0)
                return fail("an echo server did not start");
            std::unique_ptr<testkit::LineReader> ready;
            natsProcesses.push_back(processes.Start({"/proc/self/exe", "--remote-responder", url}, {}, &ready));
            if (!ready->WaitForLine("ready", 10000000))
                return fail("a raw NATS responder did not start");
        }
        std::unique_ptr<testkit::LineReader> sharedReady;
        processes.Start({"/proc/self/exe", "--remote-shared-responder", url}, {}, &sharedReady);
        if (!sharedReady->WaitForLine("ready", 10000000))
            return fail("the raw NATS responders on one connection did not start");
        if (processes.Run({kivel, "nodes", "--wait", kNodeB}, a.settings) != 0)
            return fail("node bench-a does not hear node bench-b");

        std::unique_ptr<testkit::LineReader> latencyOut;
        pid_t latency = processes.Start(
            {"/proc/self/exe", "--remote-latency", url, std::to_string(rounds), std::to_string(batches),
             PidText(remoteProcesses), PidText(natsProcesses)},
            a.settings, &latencyOut);
        for (int i = 0; i < 4; ++i) {
            std::string line = latencyOut->ReadLine(600000000);
            char key[32];
            double value;
            if (std::sscanf(line.c_str(), "%31s %lf", key, &value) == 2)
                figures[key] = value;
        }
        if (processes.Wait(latency) != 0 || figures.size() != 4)
            return fail("the latency round trips failed");

        // The machine's load changes from one window to the next: the two kinds take turns,
        // and each one's median counts.
        std::vector<double> remote16, nats16, oneConnection16, remoteAsync, natsAsync;
        for (int round = 0; round < kThroughputRounds; ++round) {
            remote16.push_back(Throughputs(processes, a, true, url, dir));
            nats16.push_back(Throughputs(processes, a, false, url, dir));
            oneConnection16.push_back(SharedThroughputs(processes, url, dir));
            remoteAsync.push_back(AsyncThroughputs(processes, a, true, url, dir));
            natsAsync.push_back(AsyncThroughputs(processes, a, false, url, dir));
            if (remote16.back() < 0 || nats16.back() <= 0 || oneConnection16.back() <= 0 || remoteAsync.back() <= 0
                || natsAsync.back() <= 0)
                return fail("the throughput round trips failed");
        }
        figures["remote16_rps"] = Median(remote16);
        figures["nats16_rps"] = Median(nats16);
        figures["nats16_oneconn_rps"] = Median(oneConnection16);
        figures["remote_async_rps"] = Median(remoteAsync);
        figures["nats_async_rps"] = Median(natsAsync);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    figures["remote_ratio"] = figures["remote_us"] / figures["nats_us"];
    figures["remote_cpu_ratio"] = figures["remote_cpu_us"] / figures["nats_cpu_us"];
    figures["remote16_ratio"] = figures["remote16_rps"] / figures["nats16_rps"];
    figures["remote16_oneconn_ratio"] = figures["remote16_rps"] / figures["nats16_oneconn_rps"];
    figures["remote_async_ratio"] = figures["remote_async_rps"] / figures["nats_async_rps"];
    return figures;
}

} // namespace kivel::bench
