/*
 * Runs nats-server as a Child and collects its log on a second thread until the output ends. Start
 * writes the configuration, launches the server and waits on fChanged until Drain has brought the
 * ready line or the end of the output. fMutex guards fLog and fEnded, which the two threads share.
 * Kill must come before another Start, because assigning to a joinable std::thread terminates the
 * process.
 */
#include "NatsServer.h"

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace kivel::testkit {

namespace {

constexpr const char* kNatsServer = "/usr/sbin/nats-server";

bool Contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

NatsServer::NatsServer(std::string config, int port, bool start)
    : fDir("kivel-nats"), fConfig(std::move(config)), fPort(port == 0 ? FreeLoopbackPort() : port)
{
    if (start)
        Start();
}

NatsServer::~NatsServer()
{
    Kill();
}

void NatsServer::Start()
{
    // Attempts 0 to 4 may go round again with a new port; attempt 5, the sixth launch, throws.
    for (int attempt = 0;; ++attempt) {
        std::string path = fDir.Path() + "/nats.conf";
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << "listen: 127.0.0.1:" << fPort << "\n" << fConfig << "\n";
        }
        Child::Options options;
        options.out = Child::Stream::kPipe;
        options.err = Child::Stream::kMerged; // it logs on standard error
        fServer = std::make_unique<Child>(kNatsServer, std::vector<std::string>{"-c", path}, options);
        {
            std::lock_guard lock(fMutex);
            fLog.clear();
            fEnded = false;
        }
        // The log is read for as long as the server runs, so that it never blocks on it.
        fReader = std::thread([this, output = fServer->TakeOutput()]() mutable { Drain(std::move(output)); });
        {
            std::unique_lock lock(fMutex);
            // False after 20 seconds with neither event. A server that has already ended counts as
            // not started, even if it logged the ready line.
            if (fChanged.wait_for(lock, std::chrono::seconds(20),
                                  [&] { return fEnded || Contains(fLog, "Server is ready"); })
                && !fEnded) {
                fStarted = true;
                return;
            }
        }
        std::string log = Log();
        Kill();
        // A port taken before the first start is another one's; once clients know it, it stays.
        if (!fStarted && attempt < 5 && Contains(log, "address already in use")) {
            fPort = FreeLoopbackPort();
            continue;
        }
        throw std::runtime_error("nats-server did not start: " + log);
    }
}

void NatsServer::Drain(std::unique_ptr<LineReader> output)
{
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(output->Fd(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::lock_guard lock(fMutex);
        fLog.append(chunk, static_cast<size_t>(n));
        fChanged.notify_all();
    }
    std::lock_guard lock(fMutex);
    fEnded = true;
    fChanged.notify_all();
}

void NatsServer::Kill()
{
    // The order matters: ending the Child closes the pipe's write end, which ends Drain's read and
    // lets the join return.
    fServer.reset();
    if (fReader.joinable())
        fReader.join();
}

std::string NatsServer::Log()
{
    std::lock_guard lock(fMutex);
    return fLog;
}

} // namespace kivel::testkit
