// Round trips between processes, each figure against the floor measured in the same run:
// a raw length-prefixed ping-pong over a Unix socket. Batches of each kind are interleaved
// so that the machine's load falls on all of them alike; the figure is the median batch.
//
//   bench-roundtrip [--rounds N] [--batches B]
// prints `key value` lines: raw_us, direct_us, ... and the ratios last.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <Application.h>
#include <Message.h>
#include <Messenger.h>
#include <OS.h>
#include <Roster.h>

#include "BenchProcesses.h"

namespace {

constexpr const char* kEchoSignature = "application/x-vnd.kivel-bench-echo";

// --- The floor: a child that reads a length-prefixed frame and writes it straight back.

bool ReadFull(int fd, char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::read(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteFull(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void RawEcho(int fd)
{
    char buffer[4096];
    for (;;) {
        uint32 length;
        if (!ReadFull(fd, reinterpret_cast<char*>(&length), 4) || length > sizeof buffer
            || !ReadFull(fd, buffer, length) || !WriteFull(fd, reinterpret_cast<char*>(&length), 4)
            || !WriteFull(fd, buffer, length))
            ::_exit(0);
    }
}

class RawPingPong {
public:
    RawPingPong()
    {
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        fChild = ::fork();
        if (fChild == 0) {
            ::close(pair[0]);
            RawEcho(pair[1]);
        }
        ::close(pair[1]);
        fFd = pair[0];
        // About the size of a flattened message with one int32 field.
        fPayload.assign(64, 'x');
    }
    ~RawPingPong()
    {
        ::close(fFd);
        ::waitpid(fChild, nullptr, 0);
    }
    void RoundTrip()
    {
        uint32 length = static_cast<uint32>(fPayload.size());
        char buffer[4096];
        WriteFull(fFd, reinterpret_cast<char*>(&length), 4);
        WriteFull(fFd, fPayload.data(), fPayload.size());
        ReadFull(fFd, reinterpret_cast<char*>(&length), 4);
        ReadFull(fFd, buffer, length);
    }

private:
    pid_t fChild;
    int fFd;
    std::string fPayload;
};

// --- A kit application that answers every message with a one-field reply.

class EchoApp : public BApplication {
public:
    explicit EchoApp(const char* signature) : BApplication(signature) {}
    void MessageReceived(BMessage* message) override
    {
        BMessage reply('RSLT');
        reply.AddInt32("value", message->FindInt32("value") + 1);
        message->SendReply(&reply, static_cast<BHandler*>(nullptr), B_INFINITE_TIMEOUT);
    }
};

} // namespace

int main(int argc, char** argv)
{
    int rounds = 5000;
    int batches = 15;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--relay-client") == 0)
            return kivel::bench::RunRelayClient(argc - i - 1, argv + i + 1);
        if (std::strcmp(argv[i], "--serve-echo") == 0) {
            EchoApp* app = new EchoApp(i + 1 < argc ? argv[i + 1] : kEchoSignature);
            app->Run();
            delete app;
            return 0;
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--batches") == 0 && i + 1 < argc) {
            batches = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: bench-roundtrip [--rounds N] [--batches B]\n"
                         "Times synchronous round trips between processes against a raw "
                         "Unix-socket ping-pong measured in the same run.\n");
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }

    kivel::bench::PrivateSystem system;
    RawPingPong raw;
    system.StartApp({"/proc/self/exe", "--serve-echo"}, kEchoSignature);
    BMessenger echo(kEchoSignature);

    std::vector<kivel::bench::Contender> contenders;
    contenders.push_back({"raw", [&] { raw.RoundTrip(); }});
    BMessage request('PING');
    BMessage reply;
    contenders.push_back({"direct", [&] {
        request.MakeEmpty();
        request.AddInt32("value", 1);
        if (echo.SendMessage(&request, &reply) != B_OK) {
            std::fprintf(stderr, "bench-roundtrip: the echo application stopped answering\n");
            std::exit(1);
        }
    }});
    kivel::bench::AddRelayContenders(system, contenders);

    std::map<std::string, double> medians = kivel::bench::Race(contenders, rounds, batches);
    for (const auto& contender : contenders)
        std::printf("%s_us %.2f\n", contender.name.c_str(), medians[contender.name]);
    kivel::bench::PrintExtraFigures(system);
    for (const auto& contender : contenders) {
        if (contender.name != "raw")
            std::printf("%s_ratio %.3f\n", contender.name.c_str(), medians[contender.name] / medians["raw"]);
    }
    std::fflush(stdout);
    return 0;
}
