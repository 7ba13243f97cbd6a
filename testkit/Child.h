// A child process of a test or a benchmark: started with its argv and an environment of the
// caller's choosing, its standard streams as the case needs them, its output read line by line
// to a deadline, waited for, and killed by pid with whatever it started. Nothing a Child
// starts outlives it, nor its owner: it leads a process group that goes when the Child goes,
// and it dies with the thread that started it.
#ifndef KIVEL_TESTKIT_CHILD_H
#define KIVEL_TESTKIT_CHILD_H

#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

#include <OS.h>

namespace kivel::testkit {

// NAME, VALUE pairs; a later one wins over an earlier one of the same name.
using Environment = std::vector<std::pair<std::string, std::string>>;

// The settings that place a program in a system and name the peers it reaches: a private
// system sets its own and takes the caller's out. Every other setting (the transport's and the
// loops' tuning among them) reaches the children as the caller has it. "*" ends a prefix.
extern const std::vector<std::string> kPlacementSettings;

// The next line (without its newline) that comes on `fd` before `deadline`, kept in `buffered`
// between calls; "" when none came in time or the stream ended first.
std::string ReadLineBefore(int fd, std::string& buffered, bigtime_t deadline);

// The lines of a descriptor it owns.
class LineReader {
public:
    explicit LineReader(int fd) : fFd(fd) {}
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    int Fd() const { return fFd; }
    // The next line without its newline; empty after `timeout` or at the end.
    std::string ReadLine(bigtime_t timeout = 10000000);
    // All that is left until the stream ends (or `timeout`).
    std::string ReadRest(bigtime_t timeout = 10000000);
    // Whether a line holding `text` comes before `timeout` (the lines before it are dropped).
    bool WaitForLine(const std::string& text, bigtime_t timeout);
    // Gives the descriptor up to the caller.
    int Release();

private:
    int fFd;
    std::string fBuffered;
};

// A TCP port on the loopback interface that nobody listens on now. Another process may take it
// before the caller does: a server started on it must say so, and be started on another.
int FreeLoopbackPort();

// Waits for the child `pid` of this process to end, at most `timeout`: its exit status (128 +
// the signal when one ended it), or -1 (then it is killed, with its group if it leads one).
int WaitForEnd(pid_t pid, bigtime_t timeout);

class Child {
public:
    enum class Stream {
        kNull,     // /dev/null
        kInherit,  // the caller's own
        kPipe,     // a pipe the caller reads (or writes, for standard input)
        kClosed,   // no descriptor at all
        kFile,     // Options::outFile / errFile, made or emptied
        kTerminal, // a pseudo-terminal whose master the caller reads (standard output), and
                   // writes as a keyboard (standard input, with standard output on it too)
        kMerged,   // standard error only: wherever standard output goes
    };
    struct Options {
        Stream in = Stream::kNull;
        Stream out = Stream::kInherit;
        Stream err = Stream::kInherit;
        std::string outFile; // for Stream::kFile
        std::string errFile; // the same name as outFile shares its descriptor
        rlim_t openFiles = 0; // RLIMIT_NOFILE of the child when non-zero
        // The size the terminal says it has when both are non-zero (a new one has none).
        unsigned short terminalRows = 0;
        unsigned short terminalColumns = 0;
        // The caller's environment, less `unset` ("*" ends a prefix), with `environment`.
        Environment environment;
        std::vector<std::string> unset;
    };

    Child(const std::string& program, const std::vector<std::string>& arguments, const Options& options);
    Child(const std::string& program, const std::vector<std::string>& arguments);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return fPid; }
    // The caller's ends of the pipes asked for (-1 otherwise); with a terminal for standard
    // input, In() writes to it as keys typed.
    int In() const { return fIn; }
    int Out() const { return fOut ? fOut->Fd() : -1; }
    int Err() const { return fErr; }
    void CloseIn();
    void CloseErr();
    // The reader of its standard output, given up to the caller: it may outlive the child.
    std::unique_ptr<LineReader> TakeOutput() { return std::move(fOut); }

    // The next line of its standard output, without the newline; empty after `timeout` or at
    // the end.
    std::string ReadLine(bigtime_t timeout = 10000000);
    // All that is left of its standard output until it closes (or `timeout`).
    std::string ReadRest(bigtime_t timeout = 10000000);
    bool WriteLine(const std::string& line);

    struct Collected {
        std::string out;
        std::string err;
        bool ended = false; // both streams ended before the deadline
    };
    // Reads standard output and error (those that are pipes or a terminal) together until both
    // end or `timeout` passes.
    Collected Collect(bigtime_t timeout);

    // Its exit status (128 + the signal when one ended it), or -1 after `timeout`: then it is
    // killed, with its group.
    int Wait(bigtime_t timeout = 10000000);
    // Sends `signal` to the child alone (a second one through its group would take the default
    // action before the first was handled) and waits.
    int Stop(int signal, bigtime_t timeout = 10000000);
    void Signal(int signal);
    // SIGKILL to its group, and reaped.
    void Kill();
    bool Reaped() const { return fReaped; }

private:
    pid_t fPid = -1;
    int fIn = -1;
    std::unique_ptr<LineReader> fOut;
    int fErr = -1;
    bool fReaped = false;
};

} // namespace kivel::testkit

#endif
