// What the relay daemon's tests share: a private system with a running kiveld, test servers,
// relay messengers to them, a handler that collects asynchronous answers, and a child whose
// output is read line by line.
#ifndef KIVEL_TESTS_DAEMON_RELAY_FIXTURE_H
#define KIVEL_TESTS_DAEMON_RELAY_FIXTURE_H

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include <Handler.h>
#include <Looper.h>
#include <Message.h>
#include <kivel.h>

#include "Child.h"
#include "ChildProcesses.h"

namespace kivel::test {

// The programs the tests start.
std::string DaemonProgram();
std::string ServerProgram(); // test-server SIGNATURE: 'ECHO', 'SLOW', 'DROP', 'DIE_', 'LATE'
std::string ToolProgram();
std::string TestAppProgram(const char* name); // one of apps/ here, by its program name

// A private system with a relay daemon in it (started with `daemonArguments`, its log in
// LogPath() or in `output`, and waited for until it has registered and, in LogPath(), said it
// started), stopped with everything else at the end.
class RelaySystem {
public:
    explicit RelaySystem(const std::vector<std::string>& daemonArguments = {}, const std::string& output = "");

    IsolatedSystem& System() { return fSystem; }
    pid_t Daemon() const { return fDaemon; }
    std::string LogPath() const { return fSystem.BootVolume() + "/kiveld.log"; }
    std::string Log() const { return ReadFile(LogPath()); }

    // Starts test-server (or `program`) with `signature` and waits for it to register.
    pid_t StartServer(const char* signature, const std::string& program = ServerProgram());
    // A relay messenger for `signature` on `node`, aimed at the running daemon.
    std::unique_ptr<KIVEL_Messenger> Relay(const char* signature, const char* node = "localhost");
    // One waiting round trip through the relay: the reply (a failed send fails the test).
    BMessage Call(const char* signature, const BMessage& request, const char* node = "localhost");

private:
    IsolatedSystem fSystem;
    pid_t fDaemon = -1;
};

// A handler on a looper of its own that keeps every message it gets, for answers to sends that
// name a reply handler.
class Collector : public BHandler {
public:
    Collector();
    ~Collector() override;

    void MessageReceived(BMessage* message) override;
    // The `index`th message, once it has come (false after `timeout`).
    bool WaitFor(size_t count, bigtime_t timeout = 10000000);
    // Until a message with `what` has come (false after `timeout`).
    bool WaitForCode(uint32 what, bigtime_t timeout = 10000000);
    BMessage At(size_t index);
    bool WasReply(size_t index);
    size_t Count();
    // How many of those that came have `what`.
    size_t CountOf(uint32 what);

private:
    BLooper* fLooper;
    std::mutex fMutex;
    std::condition_variable fArrived;
    std::vector<BMessage> fReceived;
    std::vector<bool> fWasReply;
    std::map<uint32, size_t> fCounts; // by code
};

// A child whose standard output (and with `withErrors` its standard error too) the test
// reads, line by line; killed at the end unless waited for.
class PipedChild : public testkit::Child {
public:
    PipedChild(const std::string& program, const std::vector<std::string>& arguments, bool withErrors = false);
};

// The wire form of a message, to compare two messages field by field.
std::string Flat(const BMessage& message);

// The resident memory of a running process in KiB, from /proc; -1 when it cannot be read.
int64 ResidentKiB(pid_t pid);

} // namespace kivel::test

#endif
