// kiveld's log never holds up relaying: not when nobody reads it, nor when its reader is gone
// (`kiveld 2>&1 | head -1`).
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sstream>
#include <string>
#include <unistd.h>

#include <Message.h>

#include "RelayFixture.h"
#include "RelayProtocol.h"

namespace {

using namespace kivel::test;
namespace relay = kivel::relay;

constexpr const char* kEcho = "application/x-vnd.kivel-test-echo";

// A pipe for the daemon's output: its write end is given to the daemon by path, its read end
// stays here.
class LogPipe {
public:
    LogPipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::runtime_error("pipe failed");
        fRead = fds[0];
        fWrite = fds[1];
    }
    ~LogPipe()
    {
        CloseWrite();
        CloseRead();
    }
    LogPipe(const LogPipe&) = delete;
    LogPipe& operator=(const LogPipe&) = delete;

    // Where the daemon opens it: a child opens this before it runs the program.
    std::string WritePath() const { return "/dev/fd/" + std::to_string(fWrite); }
    void CloseWrite() { Close(&fWrite); }
    void CloseRead() { Close(&fRead); }

    // Reads until `part` has come, at most `timeout`; everything read.
    std::string ReadUntil(const std::string& part, bigtime_t timeout = 10000000)
    {
        std::string text;
        bigtime_t deadline = system_time() + timeout;
        while (text.find(part) == std::string::npos) {
            char chunk[65536];
            ssize_t n = ::read(fRead, chunk, sizeof chunk);
            if (n > 0) {
                text.append(chunk, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || errno != EAGAIN)
                break;
            bigtime_t left = deadline - system_time();
            if (left <= 0)
                break;
            pollfd item{fRead, POLLIN, 0};
            ::poll(&item, 1, static_cast<int>(left / 1000) + 1);
        }
        return text;
    }

private:
    static void Close(int* fd)
    {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }

    int fRead = -1;
    int fWrite = -1;
};

// `count` requests that each fail with a log line of its own: no two alike, so that none is
// held back as a repeat of another.
void RelayFailures(RelaySystem& relay, int count)
{
    for (int i = 0; i < count; ++i) {
        std::string nobody = "application/x-vnd.kivel-test-nobody-" + std::to_string(i);
        BMessage reply = relay.Call(nobody.c_str(), BMessage('ECHO'));
        ASSERT_EQ(reply.what, relay::kErrorReply) << "request " << i;
        ASSERT_EQ(reply.FindInt32(relay::kStatusField), relay::kNoServerStatus) << "request " << i;
    }
}

TEST(LogTest, ALogNobodyReadsHoldsUpNoRequest)
{
    LogPipe log;
    RelaySystem relay({}, log.WritePath());
    log.CloseWrite();
    relay.StartServer(kEcho);
    // Many times what the pipe holds, with nothing read from it.
    RelayFailures(relay, 3000);
    EXPECT_EQ(relay.Call(kEcho, BMessage('ECHO')).what, 'ECHR');
    // Read at last, the log tells how much of it could not be written.
    std::string text = log.ReadUntil("log lines were dropped");
    EXPECT_NE(text.find("log lines were dropped"), std::string::npos)
        << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    EXPECT_EQ(relay.System().Stop(relay.Daemon(), SIGTERM), 0);
}

TEST(LogTest, ALogWhoseReaderIsGoneEndsNothing)
{
    LogPipe log;
    RelaySystem relay({}, log.WritePath());
    log.CloseWrite();
    log.CloseRead(); // from here every write to the log fails
    relay.StartServer(kEcho);
    RelayFailures(relay, 50);
    EXPECT_EQ(relay.Call(kEcho, BMessage('ECHO')).what, 'ECHR');
    EXPECT_EQ(relay.System().Stop(relay.Daemon(), SIGTERM), 0);
}

// Every failure is in the log, written or counted: a failure that repeats is written once a
// second with the count of those held back, and the rest counted at the stop.
TEST(LogTest, ARepeatedFailureIsCountedNotWrittenEachTime)
{
    constexpr int kRepeats = 200;
    constexpr const char* kNobody = "application/x-vnd.kivel-test-nobody";
    RelaySystem relay;
    for (int i = 0; i < kRepeats; ++i)
        ASSERT_EQ(relay.Call(kNobody, BMessage('ECHO')).FindInt32(relay::kStatusField), relay::kNoServerStatus);
    ASSERT_EQ(relay.System().Stop(relay.Daemon(), SIGTERM), 0);

    std::istringstream log(relay.Log());
    int written = 0;
    long long counted = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find("cannot deliver 'ECHO'") == std::string::npos)
            continue;
        if (line.find("cannot deliver 'ECHO' from team") != std::string::npos)
            ++written;
        if (size_t more = line.find(" more like "); more != std::string::npos) {
            size_t number = line.rfind(' ', more - 1);
            counted += std::atoll(line.c_str() + (number == std::string::npos ? 0 : number + 1));
        }
    }
    EXPECT_EQ(written + counted, kRepeats) << relay.Log();
    EXPECT_LT(written, kRepeats / 2) << relay.Log();
}

} // namespace
