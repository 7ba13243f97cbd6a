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

#include "Child.h"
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
using testkit::Child;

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
