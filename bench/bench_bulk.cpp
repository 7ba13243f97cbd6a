// Large messages, each figure against the floor measured in the same run: the same number of
// bytes written through a socketpair by one thread and read by another into a buffer of
// their size.
//
//   bench-bulk [--sizes MIB,MIB...] [--repeat N]
// prints `key value` lines, for each size: raw_<n>mib_ms (the floor), connection_<n>mib_ms
// (one frame from a Connection to a Connection over a socketpair), request_<n>mib_ms (a
// synchronous BMessenger send of a message that size to an application in another process,
// answered with a small reply), echo_<n>mib_ms (the same, answered with the same bytes),
// relayed_<n>mib_ms and relayed_echo_<n>mib_ms (those two through a kiveld started for the
// run), and the ratios to the floor last. Each figure is the median of N runs; each round trip goes to
// an application started for it, so that no run finds buffers grown by an earlier one.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <Application.h>
#include <Message.h>
#include <Messenger.h>
#include <OS.h>

#include <kivel.h>

#include "BenchProcesses.h"
#include "Connection.h"
#include "Frame.h"
#include "RelayProtocol.h"

namespace {

using kivel::platform::Connection;
using kivel::platform::FrameHeader;

constexpr const char* kSinkSignature = "application/x-vnd.kivel-bench-bulk";
constexpr uint32 kMeasure = 'MSIZ'; // answered with the size received
constexpr uint32 kEcho = 'ECHO';    // answered with the bytes received
// What a flattened message adds around its one field, kept out of the payload so that the
// largest size still fits in a frame.
constexpr size_t kMessageOverhead = 4096;

class SinkApp : public BApplication {
public:
    explicit SinkApp(const char* signature) : BApplication(signature) {}
    void MessageReceived(BMessage* message) override
    {
        const void* data = nullptr;
        ssize_t size = 0;
        if (message->FindData("bytes", B_RAW_TYPE, &data, &size) != B_OK) {
            BApplication::MessageReceived(message);
            return;
        }
        BMessage reply('BULK');
        if (message->what == kEcho)
            reply.AddData("bytes", B_RAW_TYPE, data, size);
        else
            reply.AddInt64("size", size);
        message->SendReply(&reply, static_cast<BHandler*>(nullptr), B_INFINITE_TIMEOUT);
    }
};

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "bench-bulk: %s\n", what);
    std::exit(1);
}

void SocketPair(int fds[2])
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        Fail("socketpair failed");
}

double MillisSince(bigtime_t start)
{
    return static_cast<double>(system_time() - start) / 1000.0;
}

// The floor: plain write() and read() of `size` bytes.
double RawTransfer(size_t size)
{
    int fds[2];
    SocketPair(fds);
    std::string out(size, 'r');
    std::vector<char> in(size);
    bigtime_t start = system_time();
    std::thread writer([&] {
        for (size_t done = 0; done < size;) {
            ssize_t n = ::write(fds[0], out.data() + done, size - done);
            if (n <= 0)
                Fail("raw write failed");
            done += static_cast<size_t>(n);
        }
    });
    for (size_t done = 0; done < size;) {
        ssize_t n = ::read(fds[1], in.data() + done, size - done);
        if (n <= 0)
            Fail("raw read failed");
        done += static_cast<size_t>(n);
    }
    double elapsed = MillisSince(start);
    writer.join();
    ::close(fds[0]);
    ::close(fds[1]);
    return elapsed;
}

// One frame of `size` message bytes from a sending Connection to a reading one.
double ConnectionTransfer(size_t size)
{
    int fds[2];
    SocketPair(fds);
    auto sender = std::make_shared<Connection>(kivel::platform::sys::UniqueFd(fds[0]), 0,
                                               Connection::Use::kPooled);
    auto reader = std::make_shared<Connection>(kivel::platform::sys::UniqueFd(fds[1]), 0,
                                               Connection::Use::kPooled);
    std::string frame;
    FrameHeader header;
    size_t begin = kivel::platform::BeginFrame(header, frame);
    frame.append(size - kivel::platform::kFrameHeaderSize, 'c');
    kivel::platform::EndFrame(begin, frame);

    bigtime_t start = system_time();
    std::thread writer([&] {
        if (sender->Send(frame, B_INFINITE_TIMEOUT) != B_OK)
            Fail("the sending connection failed");
    });
    for (;;) {
        FrameHeader got;
        const char* message;
        size_t length;
        status_t error;
        if (reader->NextFrame(&got, &message, &length, &error))
            break;
        if (error != B_OK || reader->WaitReadable(B_INFINITE_TIMEOUT, 0) != B_OK
            || reader->ReadAvailable() != B_OK)
            Fail("the reading connection failed");
    }
    double elapsed = MillisSince(start);
    writer.join();
    return elapsed;
}

// Starts a sink of its own for one round trip: so that no run finds buffers grown by another.
std::string StartSink(kivel::bench::PrivateSystem& system)
{
    static int started = 0;
    std::string signature = std::string(kSinkSignature) + "-" + std::to_string(++started);
    system.StartApp("/proc/self/exe", {"--serve-sink", signature}, signature.c_str());
    return signature;
}

// One synchronous round trip of a message of `size` bytes through `messenger` (a BMessenger,
// or a KIVEL_Messenger, whose send has the same shape), timed.
template <typename Messenger>
double TimedRoundTrip(const Messenger& messenger, uint32 what, size_t size, const char* failure)
{
    BMessage request(what);
    std::string bytes(size, 'm');
    request.AddData("bytes", B_RAW_TYPE, bytes.data(), static_cast<ssize_t>(bytes.size()));
    BMessage reply;
    bigtime_t start = system_time();
    status_t status = messenger.SendMessage(&request, &reply, B_INFINITE_TIMEOUT, B_INFINITE_TIMEOUT);
    double elapsed = MillisSince(start);
    if (status != B_OK || reply.what != 'BULK')
        Fail(failure);
    return elapsed;
}

// One synchronous round trip to a sink started for it.
double RoundTrip(kivel::bench::PrivateSystem& system, uint32 what, size_t size)
{
    BMessenger sink(StartSink(system).c_str());
    return TimedRoundTrip(sink, what, size, "the round trip to the sink failed");
}

// The same round trip through the relay daemon (started once, by the caller): the request in
// an envelope, read and forwarded by kiveld, the answer carried back. The request is smaller
// by the envelope's own fields, so that the envelope fits in one message.
double RelayedRoundTrip(kivel::bench::PrivateSystem& system, uint32 what, size_t size)
{
    KIVEL_Messenger relay(BMessenger(kivel::relay::kDaemonSignature), kivel::relay::kLocalNodeAlias,
                          StartSink(system).c_str());
    return TimedRoundTrip(relay, what, size - kMessageOverhead, "the relayed round trip to the sink failed");
}

template <typename Run>
double Median(int repeat, Run run)
{
    std::vector<double> samples;
    for (int i = 0; i < repeat; ++i)
        samples.push_back(run());
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<size_t> sizes = {16, 64};
    int repeat = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--serve-sink") == 0) {
            SinkApp* app = new SinkApp(i + 1 < argc ? argv[i + 1] : kSinkSignature);
            app->Run();
            delete app;
            return 0;
        } else if (std::strcmp(argv[i], "--sizes") == 0 && i + 1 < argc) {
            sizes.clear();
            for (char* item = std::strtok(argv[++i], ","); item != nullptr; item = std::strtok(nullptr, ","))
                sizes.push_back(std::strtoul(item, nullptr, 10));
        } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr,
                         "usage: bench-bulk [--sizes MIB,MIB...] [--repeat N]\n"
                         "Times large frames and messages against plain socket reads and writes of "
                         "the same size, measured in the same run.\n");
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    for (size_t mib : sizes) {
        if (mib == 0 || mib * 1024 * 1024 > kivel::platform::kMaxFrameMessageSize)
            Fail("each size must be from 1 to 64 MiB");
    }

    kivel::bench::PrivateSystem system(kivel::bench::BenchSystem());
    system.StartApp(kivel::bench::BinDir() + "/kiveld", {}, kivel::relay::kDaemonSignature);

    std::vector<std::pair<std::string, double>> ratios;
    for (size_t mib : sizes) {
        size_t size = mib * 1024 * 1024 - kMessageOverhead;
        std::string suffix = std::to_string(mib) + "mib";
        double raw = Median(repeat, [&] { return RawTransfer(size); });
        double connection = Median(repeat, [&] { return ConnectionTransfer(size); });
        double request = Median(repeat, [&] { return RoundTrip(system, kMeasure, size); });
        double echo = Median(repeat, [&] { return RoundTrip(system, kEcho, size); });
        double relayed = Median(repeat, [&] { return RelayedRoundTrip(system, kMeasure, size); });
        double relayedEcho = Median(repeat, [&] { return RelayedRoundTrip(system, kEcho, size); });
        std::printf("raw_%s_ms %.2f\n", suffix.c_str(), raw);
        std::printf("connection_%s_ms %.2f\n", suffix.c_str(), connection);
        std::printf("request_%s_ms %.2f\n", suffix.c_str(), request);
        std::printf("echo_%s_ms %.2f\n", suffix.c_str(), echo);
        std::printf("relayed_%s_ms %.2f\n", suffix.c_str(), relayed);
        std::printf("relayed_echo_%s_ms %.2f\n", suffix.c_str(), relayedEcho);
        std::fflush(stdout);
        ratios.push_back({"connection_" + suffix, connection / raw});
        ratios.push_back({"request_" + suffix, request / raw});
        ratios.push_back({"echo_" + suffix, echo / raw});
        ratios.push_back({"relayed_" + suffix, relayed / raw});
        ratios.push_back({"relayed_echo_" + suffix, relayedEcho / raw});
    }
    for (const auto& [name, ratio] : ratios)
        std::printf("%s_ratio %.3f\n", name.c_str(), ratio);
    std::fflush(stdout);
    return 0;
}
