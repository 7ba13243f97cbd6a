// What the fault campaign shares: children started with their standard streams and limits as
// a case needs them, readings of another process from /proc, raw connections that speak (or
// garble) the wire form on a socket, and round trips with a bound that tells a hang.
#ifndef KIVEL_TESTS_FAULTS_FAULT_SUPPORT_H
#define KIVEL_TESTS_FAULTS_FAULT_SUPPORT_H

#include <functional>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

#include <Message.h>
#include <OS.h>

#include "ChildProcesses.h"

namespace kivel::test::faults {

// Built with a sanitizer, whose quarantine and shadow memory make resident sizes say nothing
// about the program's own use: memory bounds are not checked then.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// --- Another process, as /proc tells it.
// A "Vm..." line of /proc/PID/status in KiB (VmRSS, VmHWM); -1 when the process is gone.
long StatusKiB(pid_t pid, const char* key);
// Open descriptors (entries of /proc/PID/fd); -1 when the process is gone.
int CountFds(pid_t pid);
// User and system CPU time used so far, in seconds; -1 when the process is gone.
double CpuSeconds(pid_t pid);
// The state letter of /proc/PID/stat ('R', 'S', 'T', ...); 0 when the process is gone.
char ProcessState(pid_t pid);

// Polls `condition` until it holds (true) or `timeout` passes (false).
bool WaitUntil(const std::function<bool()>& condition, bigtime_t timeout);

// Raises this process's soft descriptor limit to its hard one: cases that open hundreds of
// connections would otherwise meet the test's own limit before the daemon's.
void RaiseOwnFdLimit();

// --- Children. Each leads a process group of its own, which is killed (and the child reaped)
// when the Child goes, so nothing it started outlives the test.
class Child {
public:
    enum class Stream { kNull, kInherit, kPipe, kClosed, kFile };
    struct Options {
        Stream in = Stream::kNull;
        Stream out = Stream::kInherit;
        Stream err = Stream::kInherit;
        std::string outFile; // for Stream::kFile
        std::string errFile;
        rlim_t openFiles = 0; // RLIMIT_NOFILE of the child when non-zero
    };

    Child(const std::string& program, const std::vector<std::string>& arguments, const Options& options);
    Child(const std::string& program, const std::vector<std::string>& arguments);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return fPid; }
    // The test's ends of the pipes asked for (-1 otherwise).
    int In() const { return fIn; }
    int Out() const { return fOut; }
    int Err() const { return fErr; }
    void CloseIn();
    void CloseErr();

    // The next line of its standard output (a pipe), without the newline; empty after
    // `timeout` or at the end.
    std::string ReadLine(bigtime_t timeout = 10000000);
    // All that is left of its standard output until it closes (or `timeout`).
    std::string ReadRest(bigtime_t timeout = 10000000);
    bool WriteLine(const std::string& line);

    // Its exit status (128 + signal when killed), or -1 after `timeout`: then it is killed.
    int Wait(bigtime_t timeout = 10000000);
    int Stop(int signal, bigtime_t timeout = 10000000);
    bool Reaped() const { return fReaped; }

private:
    pid_t fPid = -1;
    int fIn = -1;
    int fOut = -1;
    int fErr = -1;
    std::string fBuffered;
    bool fReaped = false;
};

// Starts kiveld with `arguments` and waits until it has registered (else throws). Its output
// goes to `logName` in the boot volume unless `options` sends it elsewhere.
std::unique_ptr<Child> StartDaemon(const IsolatedSystem& system, const std::vector<std::string>& arguments = {},
                                   Child::Options options = {}, const char* logName = "kiveld.log");

// --- Raw connections: a peer that speaks the wire form itself, or garbles it.
class RawPeer {
public:
    RawPeer() = default;
    explicit RawPeer(int fd) : fFd(fd) {}
    ~RawPeer();
    RawPeer(RawPeer&& other) noexcept : fFd(other.fFd) { other.fFd = -1; }
    RawPeer& operator=(RawPeer&& other) noexcept;

    // A non-blocking connection to the Unix socket at `path`; invalid (with errno) when the
    // connect fails, EAGAIN included (a full listen backlog).
    static RawPeer Connect(const std::string& path);

    bool Valid() const { return fFd >= 0; }
    int Fd() const { return fFd; }
    void Close();

    // Writes all of `bytes` within `timeout`: false when the peer is gone or does not take it.
    bool Send(const std::string& bytes, bigtime_t timeout = 5000000);
    // Whether the peer has closed the connection (end of stream or reset) within `timeout`;
    // whatever it sends meanwhile is read and thrown away.
    bool WaitClosed(bigtime_t timeout);
    // Reads one whole frame within `timeout` and unflattens its message; false when none came
    // (or the connection ended).
    bool ReadMessage(BMessage* message, bigtime_t timeout);

private:
    int fFd = -1;
    std::string fIn;
};

// The socket of the application of `team` in the runtime directory of this process.
std::string SocketOf(pid_t team);
// The application port of the running application with `signature` (-1 when none runs).
int32 PortOf(const char* signature);

// One whole frame carrying `message` to the application port `port`, its sender waiting for
// the answer on the same connection.
std::string WaitingFrame(const BMessage& message, int32 port);
// A relay envelope for `signature` on this node around `request`.
BMessage Envelope(const char* signature, const BMessage& request, const char* node = "localhost");

// --- Round trips through the running relay daemon, bounded so that a missing answer shows as
// B_TIMED_OUT instead of a hung test.
status_t RelayCall(const char* signature, BMessage request, BMessage* reply, bigtime_t replyTimeout = 10000000,
                   const char* node = "localhost");
// Whether one relayed 'ECHO' to `signature` comes back as 'ECHR'.
bool RelayEchoes(const char* signature, bigtime_t replyTimeout = 10000000);

// Where the programs the campaign starts are.
std::string FaultAppProgram(const char* name); // tests/faults/apps, built into the tests folder

} // namespace kivel::test::faults

#endif
