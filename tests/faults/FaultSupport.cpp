/*
 * Gives fault cases three tools: readings of a process taken from /proc text, a raw non-blocking
 * Unix socket peer, and calls through the running relay daemon. Timed loops fix an absolute
 * deadline at entry and turn what is left into a poll timeout on each round, so retries and
 * partial transfers do not restart the clock. A RawPeer owns its descriptor and keeps received
 * bytes that do not yet make a frame in a buffer between reads. Relay calls need a registered
 * daemon, which StartDaemon waits for.
 */
#include "FaultSupport.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <Messenger.h>
#include <Roster.h>
#include <kivel.h>

#include "Frame.h"
#include "message/MessageFrame.h"
#include "message/MessengerAddress.h"
#include "RelayFixture.h"
#include "RelayProtocol.h"
#include "RuntimeDir.h"

namespace kivel::test::faults {

namespace {

std::string ProcPath(pid_t pid, const char* what)
{
    return "/proc/" + std::to_string(pid) + "/" + what;
}

// Poll timeout in milliseconds until `deadline`, at least 1 so that a loop always waits a little.
int MillisUntil(bigtime_t deadline)
{
    // Adding 1 makes up for the truncating division, so poll does not wake just short of the
    // deadline and spin: 1500 us left gives 2 ms. At or past the deadline the result is 0 and poll
    // only looks.
    bigtime_t left = deadline - system_time();
    return left <= 0 ? 0 : static_cast<int>(left / 1000) + 1;
}

} // namespace

long StatusKiB(pid_t pid, const char* key)
{
    std::ifstream in(ProcPath(pid, "status"));
    std::string line;
    // The colon makes the key match as a whole, so "VmRSS" finds "VmRSS:" while a shorter "Vm"
    // finds nothing.
    std::string prefix = std::string(key) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::atol(line.c_str() + prefix.size());
    }
    // Reached when the file cannot be opened and also when it has no such line, as for a zombie,
    // which has no memory left to report.
    return -1;
}

int CountFds(pid_t pid)
{
    DIR* dir = ::opendir(ProcPath(pid, "fd").c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    // Skipping names that start with a dot drops "." and "..". When a process counts itself, the
    // descriptor opendir holds is included.
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(dir);
    return count;
}

namespace {

// The fields of /proc/PID/stat after the command name, which may hold spaces and parentheses.
std::vector<std::string> StatFields(pid_t pid)
{
    std::string text = ReadFile(ProcPath(pid, "stat"));
    // The last ')' ends the name, since only numbers and the state letter follow it: "42 (a) b) S
    // 1" leaves "S 1", so index 0 is the state.
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields;
}

} // namespace

double CpuSeconds(pid_t pid)
{
    // After the name: state(0) ppid pgrp session tty tpgid flags minflt cminflt majflt
    // cmajflt utime(11) stime(12).
    std::vector<std::string> fields = StatFields(pid);
    if (fields.size() < 13)
        return -1;
    // Both fields count clock ticks: 150 user and 50 system ticks at 100 per second give 2.0
    // seconds.
    double ticks = std::atof(fields[11].c_str()) + std::atof(fields[12].c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

char ProcessState(pid_t pid)
{
    std::vector<std::string> fields = StatFields(pid);
    return fields.empty() ? 0 : fields[0][0];
}

bool WaitUntil(const std::function<bool()>& condition, bigtime_t timeout)
{
    bigtime_t deadline = system_time() + timeout;
    for (;;) {
        // Tested before the clock, so a zero timeout still gets one try and a condition that came
        // true during the last sleep counts.
        if (condition())
            return true;
        if (system_time() >= deadline)
            return false;
        ::usleep(5000); // polling a condition that nothing can be waited on for, to a deadline
    }
}

void RaiseOwnFdLimit()
{
    rlimit limit;
    // Raising the soft limit up to the hard one needs no privilege. A failure is ignored and
    // leaves the old limit in place.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::unique_ptr<Child> StartDaemon(const IsolatedSystem& system, const std::vector<std::string>& arguments,
                                   Child::Options options, const char* logName)
{
    // Redirects only when neither stream was chosen; a caller that set just one keeps both as
    // given.
    if (options.out == Child::Stream::kInherit && options.err == Child::Stream::kInherit) {
        options.out = options.err = Child::Stream::kFile;
        options.outFile = options.errFile = system.BootVolume() + "/" + logName;
    }
    auto daemon = std::make_unique<Child>(DaemonProgram(), arguments, options);
    if (be_roster->WaitForApp(relay::kDaemonSignature, 10000000) != B_OK)
        throw std::runtime_error("kiveld did not register: " + ReadFile(system.BootVolume() + "/" + logName));
    return daemon;
}

// --- RawPeer

RawPeer::~RawPeer()
{
    Close();
}

RawPeer& RawPeer::operator=(RawPeer&& other) noexcept
{
    if (this != &other) {
        // The old descriptor must be closed before it is overwritten or it would leak. The source
        // is then set to -1 so that its destructor does not close the one taken over.
        Close();
        fFd = other.fFd;
        other.fFd = -1;
        fIn.clear();
    }
    return *this;
}

void RawPeer::Close()
{
    if (fFd >= 0)
        ::close(fFd);
    fFd = -1;
}

RawPeer RawPeer::Connect(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too: with Linux's 108-byte sun_path, 107 characters pass and
    // 108 are refused.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return RawPeer();
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return RawPeer();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // close may change errno, and callers read the reason for the failed connect from it.
        int error = errno;
        ::close(fd);
        errno = error;
        return RawPeer();
    }
    return RawPeer(fd);
}

bool RawPeer::Send(const std::string& bytes, bigtime_t timeout)
{
    bigtime_t deadline = system_time() + timeout;
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that would
        // kill the test. A short write only advances `sent`.
        ssize_t n = ::send(fFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return false;
        pollfd item{fFd, POLLOUT, 0};
        // Only a timeout ends the loop here. After a hangup or poll error the next send reports
        // what is wrong.
        if (::poll(&item, 1, MillisUntil(deadline)) == 0)
            return false;
    }
    return true;
}

bool RawPeer::WaitClosed(bigtime_t timeout)
{
    bigtime_t deadline = system_time() + timeout;
    for (;;) {
        char chunk[65536];
        ssize_t n = ::recv(fFd, chunk, sizeof chunk, MSG_DONTWAIT);
        // Zero is an orderly end of stream; errors such as ECONNRESET count as closed too, while
        // EAGAIN and EINTR only mean nothing was read this time.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
        if (n > 0)
            continue;
        if (system_time() >= deadline)
            return false;
        pollfd item{fFd, POLLIN, 0};
        ::poll(&item, 1, MillisUntil(deadline));
    }
}

bool RawPeer::ReadMessage(BMessage* message, bigtime_t timeout)
{
    bigtime_t deadline = system_time() + timeout;
    for (;;) {
        // The buffer is examined before polling because one recv may have brought several frames;
        // waiting first could time out with a whole frame already here.
        if (fIn.size() >= platform::kFrameLengthSize) {
            uint32 length;
            if (!platform::ReadFrameLength(fIn.data(), &length))
                return false;
            // `length` covers the header and the flattened message but not the length field
            // itself, hence the sum here and the subtraction below.
            if (fIn.size() >= platform::kFrameLengthSize + length) {
                const char* body = fIn.data() + platform::kFrameLengthSize;
                status_t status = message->Unflatten(body + platform::kFrameHeaderSize,
                                                     length - platform::kFrameHeaderSize);
                // Erased only after Unflatten, as `body` points into the buffer, and whether or
                // not it succeeded, so the next call starts at the following frame.
                fIn.erase(0, platform::kFrameLengthSize + length);
                return status == B_OK;
            }
        }
        pollfd item{fFd, POLLIN, 0};
        int ready = ::poll(&item, 1, MillisUntil(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char chunk[65536];
        ssize_t n = ::recv(fFd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        fIn.append(chunk, static_cast<size_t>(n));
    }
}

std::string SocketOf(pid_t team)
{
    std::string dir;
    if (platform::RuntimeDirectory(&dir) != B_OK)
        return {};
    // Needs the full qualification: the function being defined hides the two-argument one of the
    // enclosing namespace.
    return kivel::test::SocketOf(dir, team);
}

int32 PortOf(const char* signature)
{
    app_info info;
    return be_roster->GetAppInfo(signature, &info) == B_OK ? info.port : -1;
}

std::string WaitingFrame(const BMessage& message, int32 port)
{
    platform::FrameHeader header;
    header.replyMode = platform::ReplyMode::kWaiting;
    header.targetPort = port;
    header.targetToken = platform::kPreferredHandlerToken;
    header.serial = 1;
    std::string frame;
    platform::AppendFrame(header, message, frame);
    return frame;
}

BMessage Envelope(const char* signature, const BMessage& request, const char* node)
{
    BMessage envelope(relay::kEnvelope);
    envelope.AddString(relay::kServerNodeField, node);
    envelope.AddString(relay::kServerSignatureField, signature);
    envelope.AddMessage(relay::kClientMessageField, &request);
    return envelope;
}

// `request` is taken by value, so sending works on a copy and the caller's message stays as it
// was. With no daemon running, the messenger's own error is returned before anything is sent.
status_t RelayCall(const char* signature, BMessage request, BMessage* reply, bigtime_t replyTimeout,
                   const char* node)
{
    status_t status;
    BMessenger daemon(relay::kDaemonSignature, -1, &status);
    if (status != B_OK)
        return status;
    KIVEL_Messenger messenger(daemon, node, signature);
    return messenger.SendMessage(&request, reply, replyTimeout, replyTimeout);
}

bool RelayEchoes(const char* signature, bigtime_t replyTimeout)
{
    BMessage request('ECHO');
    request.AddInt32("probe", 7);
    BMessage reply;
    // The probe is nonzero because FindInt32 gives 0 for a missing field, so an answer that lost
    // its contents does not pass.
    return RelayCall(signature, request, &reply, replyTimeout) == B_OK && reply.what == 'ECHR'
           && reply.FindInt32("probe") == 7;
}

std::string FaultAppProgram(const char* name)
{
    return TestBinDir() + "/" + name;
}

} // namespace kivel::test::faults
