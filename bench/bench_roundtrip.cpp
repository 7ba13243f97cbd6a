// Round trips between processes, each figure against the floor measured in the same run: a
// plain blocking ping-pong between two processes over a named Unix socket. Batches of each kind
// are interleaved so that the machine's load falls on all of them alike; the figure is the
// median batch. Beside each latency stands the CPU time (user and system) of every process of
// the case per round trip.
//
// The cases whose figures move most with the machine's load (the sixteen clients', relayed16,
// and the remote ones) are run again and again, each time beside its baseline: their figures
// are the medians of the repeats, and each of their ratios comes with its range over them
// (`*_spread`). The ratio to the polling floor comes with the middle half of its batches' own.
//
//   bench-roundtrip [--rounds N] [--batches B] [--repeats R] [--bulk-mib M] [--bulk-rounds R]
//                   [--cases LIST] [--no-stats]
// prints `key value` lines (`key low high` for a spread): raw_us, raw_cpu_us, direct_us, ...,
// the throughput and bulk figures, and the ratios last. LIST (comma-separated: raw, direct,
// relayed, anynode_local, kvcl, relayed_nospin, relayed_driven, relayed_nostats, futex_relay,
// spin_relay, relayed16, bulk, raw_onecpu, trickle, remote, anynode_spread, failover) runs only
// those, for a profiler. --no-stats starts the daemon the cases share (relayed, kvcl,
// relayed16, bulk) with its statistics off, for the sixteen clients' figures both ways in runs
// taken in turn.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <set>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <Application.h>
#include <Frame.h>
#include <Message.h>
#include <Messenger.h>
#include <OS.h>

#include "BenchProcesses.h"
#include "FutexRelay.h"
#include "RelayProtocol.h"
#include "RemoteCases.h"
#include "TrickleCase.h"

namespace {

constexpr const char* kEchoSignature = "application/x-vnd.kivel-bench-echo";
constexpr uint32 kBulk = 'BULK';
// What one read asks for, as the kit's connections do: a read takes whatever has come.
constexpr size_t kReadSize = 64 * 1024;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "bench-roundtrip: %s\n", what);
    std::exit(1);
}

bool WriteFull(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

uint32 FrameLength(const std::vector<char>& buffer)
{
    uint32 length;
    std::memcpy(&length, buffer.data(), sizeof length);
    return length;
}

// Reads into `buffer` (holding `*held` bytes already) until one whole length-prefixed frame is
// there, each read taking as much as has come; the buffer grows to a large frame's size. The
// frame's size, or 0 at the end of the stream.
size_t ReadFrame(int fd, std::vector<char>& buffer, size_t* held)
{
    for (;;) {
        if (*held >= 4) {
            size_t whole = 4 + size_t(FrameLength(buffer));
            if (buffer.size() < whole)
                buffer.resize(whole);
            if (*held >= whole)
                return whole;
        }
        ssize_t n = ::read(fd, buffer.data() + *held, buffer.size() - *held);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        *held += static_cast<size_t>(n);
    }
}

// Takes the first `size` bytes out of the buffer.
void Consume(std::vector<char>& buffer, size_t* held, size_t size)
{
    std::memmove(buffer.data(), buffer.data() + size, *held - size);
    *held -= size;
}

// --- The floor: an echo process (this program, started again) that reads each whole frame and
// writes it straight back in one write, and a client here that does the same. The frames have
// the shape of the kit's: a length, then the rest, written at once; reads take what has come.

int RunRawEcho(const char* path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 1;
    std::vector<char> buffer(kReadSize);
    size_t held = 0;
    for (;;) {
        size_t frame = ReadFrame(fd, buffer, &held);
        if (frame == 0 || !WriteFull(fd, buffer.data(), frame))
            return 0;
        Consume(buffer, &held, frame);
    }
}

class RawPingPong {
public:
    RawPingPong(kivel::bench::PrivateSystem& system, size_t frameSize)
    {
        static int made = 0;
        std::string path = system.RuntimeDir() + "/raw-echo-" + std::to_string(++made) + ".sock";
        int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(listener, 1) != 0)
            Fail("the raw echo's socket could not be made");
        fChild = system.Start("/proc/self/exe", {"--serve-raw", path});
        pollfd item{listener, POLLIN, 0};
        if (::poll(&item, 1, 10000) != 1 || (fFd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) < 0)
            Fail("the raw echo did not connect");
        ::close(listener);
        fFrame = MakeFrame(frameSize);
        fIn.resize(kReadSize);
    }
    ~RawPingPong() { ::close(fFd); }

    pid_t Child() const { return fChild; }

    // A frame of `size` bytes in all, its length first.
    static std::vector<char> MakeFrame(size_t size)
    {
        std::vector<char> frame(std::max<size_t>(size, 4), 'x');
        uint32 length = static_cast<uint32>(frame.size() - 4);
        std::memcpy(frame.data(), &length, sizeof length);
        return frame;
    }

    void RoundTrip() { RoundTrip(fFrame); }

    void RoundTrip(const std::vector<char>& frame)
    {
        if (!TryRoundTrip(frame))
            Fail("the raw echo stopped answering");
    }

    bool TryRoundTrip() { return TryRoundTrip(fFrame); }

    bool TryRoundTrip(const std::vector<char>& frame)
    {
        size_t held = 0;
        return WriteFull(fFd, frame.data(), frame.size()) && ReadFrame(fFd, fIn, &held) == frame.size();
    }

private:
    pid_t fChild = -1;
    int fFd = -1;
    std::vector<char> fFrame;
    std::vector<char> fIn;
};

// Runs `work` with this thread on `cpu` alone, then as before.
template <typename Work>
void OnCpu(int cpu, Work work)
{
    cpu_set_t before;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    bool pinned = ::sched_getaffinity(0, sizeof before, &before) == 0 && ::sched_setaffinity(0, sizeof one, &one) == 0;
    work();
    if (pinned)
        ::sched_setaffinity(0, sizeof before, &before);
}

void PinProcess(pid_t pid, int cpu)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(pid, sizeof one, &one);
}

// --- A kit application that answers PING with a one-field reply, BULK with the bytes it got.

class EchoApp : public BApplication {
public:
    explicit EchoApp(const char* signature) : BApplication(signature) {}
    void MessageReceived(BMessage* message) override
    {
        if (message->what == kBulk) {
            const void* data = nullptr;
            ssize_t size = 0;
            BMessage reply(kBulk);
            if (message->FindData("bytes", B_RAW_TYPE, &data, &size) == B_OK)
                reply.AddData("bytes", B_RAW_TYPE, data, size);
            message->SendReply(&reply, static_cast<BHandler*>(nullptr), B_INFINITE_TIMEOUT);
            return;
        }
        BMessage reply('RSLT');
        reply.AddInt32("value", message->FindInt32("value") + 1);
        message->SendReply(&reply, static_cast<BHandler*>(nullptr), B_INFINITE_TIMEOUT);
    }
};

size_t KitFrameSize(const BMessage& message)
{
    return kivel::platform::kFrameLengthSize + kivel::platform::kFrameHeaderSize
           + static_cast<size_t>(message.FlattenedSize());
}

BMessage Ping()
{
    BMessage request('PING');
    request.AddInt32("value", 1);
    return request;
}

// The size of the frame the kit sends for the direct case's request: the raw floor's frames
// have that size.
size_t KitFrameSize()
{
    return KitFrameSize(Ping());
}

// The frames of the relayed case's road: the envelope its client sends the daemon (as
// KIVEL_Messenger wraps the request), the request the daemon hands the echo application, and
// the echo's answer, which reaches the client as it came.
kivel::bench::RelayFrames RelayedFrames()
{
    BMessage request = Ping();
    BMessage envelope(kivel::relay::kEnvelope);
    envelope.AddString(kivel::relay::kServerNodeField, kivel::relay::kLocalNodeAlias);
    envelope.AddString(kivel::relay::kServerSignatureField, kEchoSignature);
    envelope.AddMessage(kivel::relay::kClientMessageField, &request);
    BMessage answer('RSLT');
    answer.AddInt32("value", 2);
    return {KitFrameSize(envelope), KitFrameSize(request), KitFrameSize(answer)};
}

// --- Sixteen raw ping-pongs at once, each a pair of processes of its own: the baseline of the
// sixteen relayed clients, what the machine gives that many round trips between processes as
// loaded as it is at the time.
constexpr bigtime_t kRawThroughputStartDelay = 100000;
constexpr bigtime_t kRawThroughputWindow = 1500000;

double RawThroughput(std::vector<std::unique_ptr<RawPingPong>>& pairs)
{
    int counts[2];
    if (::pipe2(counts, O_CLOEXEC) != 0)
        Fail("pipe failed");
    bigtime_t start = system_time() + kRawThroughputStartDelay;
    bigtime_t end = start + kRawThroughputWindow;
    std::vector<pid_t> clients;
    for (auto& pair : pairs) {
        pid_t child = kivel::bench::ForkChild();
        if (child == 0) {
            // Nothing here but system calls: the parent has threads of its own.
            ::close(counts[0]);
            long long count = 0;
            for (bigtime_t now = system_time(); now < end; now = system_time()) {
                if (!pair->TryRoundTrip())
                    ::_exit(1);
                if (now >= start)
                    ++count;
            }
            ::_exit(WriteFull(counts[1], reinterpret_cast<const char*>(&count), sizeof count) ? 0 : 1);
        }
        if (child < 0)
            Fail("fork failed");
        clients.push_back(child);
    }
    ::close(counts[1]);
    long long total = 0;
    bool complete = true;
    for (pid_t client : clients) {
        int status = 0;
        kivel::bench::WaitChild(client, &status);
        complete = complete && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    long long count = 0;
    while (kivel::bench::ReadAll(counts[0], &count, sizeof count))
        total += count;
    ::close(counts[0]);
    if (!complete)
        Fail("a raw ping-pong of the sixteen stopped");
    return static_cast<double>(total) * 1e6 / static_cast<double>(kRawThroughputWindow);
}

// The figures of every repeat of a case, reported as the median of each, and for a ratio its
// range over the repeats besides (`*_spread`): one run says both what the case gives and how
// far the machine's load moved it.
class Repeated {
public:
    void Add(const std::string& key, double value)
    {
        if (fValues.count(key) == 0)
            fOrder.push_back(key);
        fValues[key].push_back(value);
    }

    template <typename Decimals>
    void Report(kivel::bench::Figures& figures, Decimals decimals) const
    {
        for (const std::string& key : fOrder) {
            std::vector<double> values = fValues.at(key);
            std::sort(values.begin(), values.end());
            int places = decimals(key, values[values.size() / 2]);
            figures.Set(key, values[values.size() / 2], places);
            if (IsRatio(key))
                figures.SetRange(key + "_spread", values.front(), values.back(), places);
        }
    }

    static bool IsRatio(const std::string& key)
    {
        constexpr std::string_view kSuffix = "_ratio";
        return key.size() > kSuffix.size() && key.compare(key.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
    }

private:
    std::vector<std::string> fOrder;
    std::map<std::string, std::vector<double>> fValues;
};

// The middle half (first to third quartile) of the ratios of two contenders' batches, each
// batch of one against the batch of the other raced beside it.
void SetBatchSpread(kivel::bench::Figures& figures, const std::string& key, const kivel::bench::RaceResult& numerator,
                    const kivel::bench::RaceResult& denominator)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < numerator.batchMicros.size() && i < denominator.batchMicros.size(); ++i)
        if (denominator.batchMicros[i] > 0)
            ratios.push_back(numerator.batchMicros[i] / denominator.batchMicros[i]);
    if (ratios.empty())
        return;
    std::sort(ratios.begin(), ratios.end());
    figures.SetRange(key, ratios[ratios.size() / 4], ratios[(ratios.size() * 3) / 4]);
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 5000;
    int batches = 15;
    // Enough repeats for a median and a spread, few enough for a whole run of a few minutes.
    int repeats = 5;
    size_t bulkMiB = 16;
    int bulkRounds = 5;
    std::set<std::string> cases;
    bool counting = true;
    if (int status = kivel::bench::RunRemoteChild(argc, argv); status >= 0)
        return status;
    if (int status = kivel::bench::RunFutexRelayMember(argc, argv); status >= 0)
        return status;
    if (int status = kivel::bench::RunTrickleDriver(argc, argv); status >= 0)
        return status;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--relay-client") == 0)
            return kivel::bench::RunRelayClient(argc - i - 1, argv + i + 1);
        if (std::strcmp(argv[i], "--relay-driver") == 0)
            return kivel::bench::RunRelayDriver(argc - i - 1, argv + i + 1);
        if (std::strcmp(argv[i], "--serve-raw") == 0 && i + 1 < argc)
            return RunRawEcho(argv[i + 1]);
        if (std::strcmp(argv[i], "--serve-echo") == 0) {
            EchoApp* app = new EchoApp(i + 1 < argc ? argv[i + 1] : kEchoSignature);
            app->Run();
            delete app;
            return 0;
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--batches") == 0 && i + 1 < argc) {
            batches = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--repeats") == 0 && i + 1 < argc) {
            repeats = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--bulk-mib") == 0 && i + 1 < argc) {
            bulkMiB = std::clamp<size_t>(std::strtoul(argv[++i], nullptr, 10), 1, 32);
        } else if (std::strcmp(argv[i], "--bulk-rounds") == 0 && i + 1 < argc) {
            bulkRounds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--no-stats") == 0) {
            counting = false;
        } else if (std::strcmp(argv[i], "--cases") == 0 && i + 1 < argc) {
            for (char* item = std::strtok(argv[++i], ","); item != nullptr; item = std::strtok(nullptr, ","))
                cases.insert(item);
        } else {
            std::fprintf(stderr,
                         "usage: bench-roundtrip [--rounds N] [--batches B] [--repeats R] [--bulk-mib M] "
                         "[--bulk-rounds R] [--cases LIST] [--no-stats]\n"
                         "Times synchronous round trips between processes, and their CPU, against a raw "
                         "Unix-socket ping-pong measured in the same run.\n");
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    auto wanted = [&](const char* name) { return cases.empty() || cases.count(name) > 0; };

    kivel::bench::PrivateSystem system(kivel::bench::BenchSystem());
    RawPingPong raw(system, KitFrameSize());
    // The same pair with both ends on one CPU, where a wake-up needs no other CPU to wake: what
    // two processes do at best when the scheduler keeps them together. Printed for comparison;
    // the ratios are to the pair as the scheduler places it, like every other case.
    RawPingPong rawOneCpu(system, KitFrameSize());
    int oneCpu = std::max(0, ::sched_getcpu());
    PinProcess(rawOneCpu.Child(), oneCpu);
    // The road of a relayed round trip with its spins off, four sleeping hand-overs, and nothing
    // but the hand-overs: what relayed_nospin costs at the least here.
    kivel::bench::FutexRelay futexRelay(system, RelayedFrames());
    // The same road polled at every hand-over, never asleep: the floor of a relay that polls.
    kivel::bench::FutexRelay spinRelay(system, RelayedFrames(), kivel::bench::RelayWait::kPoll);
    pid_t echoApp = system.StartApp("/proc/self/exe", {"--serve-echo"}, kEchoSignature);
    BMessenger echo(kEchoSignature);
    kivel::bench::RelayCases relay(system, echoApp, counting);

    std::vector<kivel::bench::Contender> contenders;
    contenders.push_back({"raw",
                          [&](int n) {
                              for (int i = 0; i < n; ++i)
                                  raw.RoundTrip();
                          },
                          {raw.Child()}});
    contenders.push_back({"raw_onecpu",
                          [&](int n) {
                              OnCpu(oneCpu, [&] {
                                  for (int i = 0; i < n; ++i)
                                      rawOneCpu.RoundTrip();
                              });
                          },
                          {rawOneCpu.Child()}});
    contenders.push_back({"futex_relay",
                          [&](int n) {
                              for (int i = 0; i < n; ++i)
                                  futexRelay.RoundTrip();
                          },
                          futexRelay.Children()});
    contenders.push_back({"spin_relay",
                          [&](int n) {
                              for (int i = 0; i < n; ++i)
                                  spinRelay.RoundTrip();
                              spinRelay.Rest();
                          },
                          {},
                          [&] { return spinRelay.RestedCpuMicros(); }});
    BMessage request('PING');
    BMessage reply;
    contenders.push_back({"direct",
                          [&](int n) {
                              for (int i = 0; i < n; ++i) {
                                  request.MakeEmpty();
                                  request.AddInt32("value", 1);
                                  if (echo.SendMessage(&request, &reply) != B_OK)
                                      Fail("the echo application stopped answering");
                              }
                          },
                          {echoApp}});
    relay.AddContenders(contenders);
    std::erase_if(contenders, [&](const auto& contender) { return !wanted(contender.name.c_str()); });

    kivel::bench::Figures figures;
    std::map<std::string, kivel::bench::RaceResult> results = kivel::bench::Race(contenders, rounds, batches);
    for (const auto& contender : contenders) {
        figures.Set(contender.name + "_us", results[contender.name].micros);
        figures.Set(contender.name + "_cpu_us", results[contender.name].cpuMicros);
    }
    if (wanted("relayed16")) {
        // Sixteen relayed clients that poll for their replies, sixteen that never do, and
        // sixteen raw ping-pongs, in turn, `repeats` times.
        std::vector<std::unique_ptr<RawPingPong>> rawPairs;
        for (int i = 0; i < 16; ++i)
            rawPairs.push_back(std::make_unique<RawPingPong>(system, KitFrameSize()));
        Repeated sixteen;
        for (int repeat = 0; repeat < repeats; ++repeat) {
            kivel::bench::Figures one;
            relay.AddFigures(one);
            one.Set("raw16_rps", RawThroughput(rawPairs));
            one.SetRatio("relayed16_ratio", "relayed16_rps", "raw16_rps");
            one.SetRatio("relayed16_waiting_ratio", "relayed16_waiting_rps", "raw16_rps");
            for (const char* key : {"relayed16_rps", "relayed16_cpu_us", "relayed16_waiting_rps",
                                    "relayed16_waiting_cpu_us", "raw16_rps", "relayed16_ratio",
                                    "relayed16_waiting_ratio"})
                if (one.Has(key))
                    sixteen.Add(key, one.Get(key));
        }
        sixteen.Report(figures, [](const std::string& key, double) {
            return Repeated::IsRatio(key) ? 3 : key.ends_with("_rps") ? 0 : 2;
        });
    }

    if (wanted("bulk")) {
        // The same bytes each way: a request of bulkMiB MiB answered with as many, relayed, and
        // a frame of that size over the raw ping-pong.
        size_t bytes = bulkMiB * 1024 * 1024;
        std::vector<char> bulkFrame = RawPingPong::MakeFrame(bytes);
        std::vector<kivel::bench::Contender> bulk;
        bulk.push_back({"raw_bulk",
                        [&](int n) {
                            for (int i = 0; i < n; ++i)
                                raw.RoundTrip(bulkFrame);
                        },
                        {raw.Child()}});
        relay.AddBulkContender(bulk, bytes);
        std::map<std::string, kivel::bench::RaceResult> bulkResults = kivel::bench::Race(bulk, 1, bulkRounds);
        for (const auto& contender : bulk) {
            figures.Set(contender.name + "_ms", bulkResults[contender.name].micros / 1000);
            figures.Set(contender.name + "_cpu_ms", bulkResults[contender.name].cpuMicros / 1000);
        }
    }

    // Cases measured elsewhere merge their figures here, before the ratios.
    if (wanted("trickle"))
        kivel::bench::AddTrickleFigures(figures, std::max(3, batches / 3));
    kivel::bench::RemoteParts repeated;
    repeated.latency = repeated.throughput = wanted("remote");
    kivel::bench::RemoteParts once;
    once.spread = wanted("anynode_spread");
    once.failover = wanted("failover");
    // Their own processes (the daemons of two or three nodes, a nats-server, the clients), after
    // the local cases so that they do not share the machine with them.
    Repeated remote;
    auto runRemote = [&](const kivel::bench::RemoteParts& parts) {
        std::map<std::string, double> one = kivel::bench::RunRemoteCases(parts, 200, batches);
        if (one.empty())
            std::fprintf(stderr, "bench-roundtrip: the remote cases could not run\n");
        for (const char* key : kivel::bench::kRemoteFigures)
            if (auto figure = one.find(key); figure != one.end())
                remote.Add(key, figure->second);
    };
    // Each repeat starts them afresh and races each kind beside its raw NATS baseline.
    for (int repeat = 0; repeated.latency && repeat < repeats; ++repeat)
        runRemote(repeated);
    // Long cases of their own rounds (the spread's windows taken in turn, five kills): once.
    if (once.spread || once.failover)
        runRemote(once);
    remote.Report(figures, [](const std::string&, double value) { return value < 10 ? 2 : 1; });

    for (const char* name : {"direct", "relayed", "kvcl", "relayed_nospin", "futex_relay"})
        figures.SetRatio(std::string(name) + "_ratio", std::string(name) + "_us", "raw_us");
    for (const char* name : {"direct", "relayed", "kvcl", "relayed_nospin", "futex_relay"})
        figures.SetRatio(std::string(name) + "_cpu_ratio", std::string(name) + "_cpu_us", "raw_cpu_us");
    // ServerNode "*" served on this node against the same request named for this node.
    figures.SetRatio("anynode_local_ratio", "anynode_local_us", "relayed_us");
    figures.SetRatio("anynode_local_cpu_ratio", "anynode_local_cpu_us", "relayed_cpu_us");
    // The relay with its spins off against the bare hand-overs of the same road.
    figures.SetRatio("relayed_nospin_futex_ratio", "relayed_nospin_us", "futex_relay_us");
    figures.SetRatio("relayed_nospin_futex_cpu_ratio", "relayed_nospin_cpu_us", "futex_relay_cpu_us");
    // The relay as it runs against the bare hand-overs of the same road, polled.
    figures.SetRatio("relayed_spin_floor_ratio", "relayed_us", "spin_relay_us");
    if (results.count("relayed") > 0 && results.count("spin_relay") > 0)
        SetBatchSpread(figures, "relayed_spin_floor_ratio_spread", results["relayed"], results["spin_relay"]);
    figures.SetRatio("relayed_spin_floor_cpu_ratio", "relayed_cpu_us", "spin_relay_cpu_us");
    // What counting costs: the same driven relay with statistics on against off.
    figures.SetRatio("stats_cost_ratio", "relayed_driven_us", "relayed_nostats_us");
    figures.SetRatio("stats_cost_cpu_ratio", "relayed_driven_cpu_us", "relayed_nostats_cpu_us");
    figures.SetRatio("bulk_ratio", "bulk_ms", "raw_bulk_ms");
    figures.SetRatio("bulk_cpu_ratio", "bulk_cpu_ms", "raw_bulk_cpu_ms");
    figures.Print();
    return 0;
}
