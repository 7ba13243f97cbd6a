#include "FaultSupport.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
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
    bigtime_t left = deadline - system_time();
    return left <= 0 ? 0 : static_cast<int>(left / 1000) + 1;
}

} // namespace

long StatusKiB(pid_t pid, const char* key)
{
    std::ifstream in(ProcPath(pid, "status"));
    std::string line;
    std::string prefix = std::string(key) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::atol(line.c_str() + prefix.size());
    }
    return -1;
}

int CountFds(pid_t pid)
{
    DIR* dir = ::opendir(ProcPath(pid, "fd").c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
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
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// --- Child

Child::Child(const std::string& program, const std::vector<std::string>& arguments)
    : Child(program, arguments, Options{})
{
}

Child::Child(const std::string& program, const std::vector<std::string>& arguments, const Options& options)
{
    std::vector<char*> argv = kivel::test::ArgvFor(program, arguments);

    // The child's end (-1: none) and the test's end of each stream, made before the fork so
    // that the child only calls what is safe between fork and exec.
    int childEnd[3] = {-1, -1, -1};
    int* testEnd[3] = {&fIn, &fOut, &fErr};
    const Stream kinds[3] = {options.in, options.out, options.err};
    const std::string* files[3] = {nullptr, &options.outFile, &options.errFile};
    for (int stream = 0; stream < 3; ++stream) {
        switch (kinds[stream]) {
        case Stream::kNull:
            childEnd[stream] = ::open("/dev/null", (stream == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            break;
        case Stream::kFile:
            childEnd[stream] = ::open(files[stream]->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            break;
        case Stream::kPipe: {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0)
                throw std::runtime_error("pipe failed");
            childEnd[stream] = stream == 0 ? ends[0] : ends[1];
            *testEnd[stream] = stream == 0 ? ends[1] : ends[0];
            break;
        }
        case Stream::kInherit:
        case Stream::kClosed:
            break;
        }
    }
    fPid = ::fork();
    if (fPid < 0)
        throw std::runtime_error("fork failed");
    if (fPid == 0) {
        ::setpgid(0, 0);
        // A test that crashes, or is killed at its timeout, takes its children with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (int stream = 0; stream < 3; ++stream) {
            if (kinds[stream] == Stream::kClosed)
                ::close(stream);
            else if (childEnd[stream] >= 0)
                ::dup2(childEnd[stream], stream);
        }
        if (options.openFiles != 0) {
            rlimit limit{options.openFiles, options.openFiles};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::setpgid(fPid, fPid); // also here, so that it holds before the child runs
    for (int fd : childEnd) {
        if (fd >= 0)
            ::close(fd);
    }
}

Child::~Child()
{
    if (!fReaped) {
        ::kill(-fPid, SIGKILL);
        ::kill(fPid, SIGKILL);
        ::waitpid(fPid, nullptr, 0);
    }
    for (int fd : {fIn, fOut, fErr}) {
        if (fd >= 0)
            ::close(fd);
    }
}

void Child::CloseIn()
{
    if (fIn >= 0)
        ::close(fIn);
    fIn = -1;
}

void Child::CloseErr()
{
    if (fErr >= 0)
        ::close(fErr);
    fErr = -1;
}

std::string Child::ReadLine(bigtime_t timeout)
{
    return ReadLineBefore(fOut, fBuffered, system_time() + timeout);
}

std::string Child::ReadRest(bigtime_t timeout)
{
    bigtime_t deadline = system_time() + timeout;
    std::string all;
    all.swap(fBuffered);
    for (;;) {
        pollfd item{fOut, POLLIN, 0};
        int ready = ::poll(&item, 1, MillisUntil(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return all;
        char chunk[65536];
        ssize_t n = ::read(fOut, chunk, sizeof chunk);
        if (n <= 0)
            return all;
        all.append(chunk, static_cast<size_t>(n));
    }
}

bool Child::WriteLine(const std::string& line)
{
    std::string text = line + "\n";
    return ::write(fIn, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

int Child::Wait(bigtime_t timeout)
{
    if (fReaped)
        return -1;
    // A process descriptor becomes readable when the child ends: waited on, not polled for.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, fPid, 0));
    if (pidfd >= 0) {
        bigtime_t deadline = system_time() + timeout;
        pollfd item{pidfd, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&item, 1, MillisUntil(deadline));
        } while (ready < 0 && errno == EINTR);
        ::close(pidfd);
    }
    int status;
    if (::waitpid(fPid, &status, WNOHANG) != fPid) {
        ::kill(-fPid, SIGKILL);
        ::kill(fPid, SIGKILL);
        ::waitpid(fPid, nullptr, 0);
        fReaped = true;
        return -1;
    }
    fReaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Child::Stop(int signal, bigtime_t timeout)
{
    ::kill(fPid, signal);
    return Wait(timeout);
}

std::unique_ptr<Child> StartDaemon(const IsolatedSystem& system, const std::vector<std::string>& arguments,
                                   Child::Options options, const char* logName)
{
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
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return RawPeer();
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return RawPeer();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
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
        if (fIn.size() >= platform::kFrameLengthSize) {
            uint32 length;
            if (!platform::ReadFrameLength(fIn.data(), &length))
                return false;
            if (fIn.size() >= platform::kFrameLengthSize + length) {
                const char* body = fIn.data() + platform::kFrameLengthSize;
                status_t status = message->Unflatten(body + platform::kFrameHeaderSize,
                                                     length - platform::kFrameHeaderSize);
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
    return RelayCall(signature, request, &reply, replyTimeout) == B_OK && reply.what == 'ECHR'
           && reply.FindInt32("probe") == 7;
}

std::string FaultAppProgram(const char* name)
{
    return TestBinDir() + "/" + name;
}

} // namespace kivel::test::faults
