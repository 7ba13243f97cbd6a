/*
 * Starts programs with fork and execve under chosen streams and environment, reads their output
 * against deadlines, and reaps or kills them. The Child constructor prepares environment,
 * arguments and descriptors before the fork; the child half puts them on 0, 1 and 2, and the
 * parent keeps its own ends in fIn, fOut and fErr. Line reading goes through LineReader to
 * ReadLineBefore, which keeps bytes read past a line for the next call, while Collect polls both
 * output streams itself. fReaped records that the pid has been waited for: from then on Wait,
 * Signal and Kill leave it alone, since the kernel may give the number to another process.
 */
#include "Child.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kivel::testkit {

const std::vector<std::string> kPlacementSettings = {"KIVEL_RUNTIME_DIR", "KIVEL_BOOT_VOLUME", "KIVEL_NODE",
                                                     "KIVEL_NATS_*"};

namespace {

// Poll timeout in milliseconds until `deadline`, at least 1 while any is left.
int MillisUntil(bigtime_t deadline)
{
    // Adding one after the division keeps a remainder below a millisecond from becoming 0 and
    // making the callers spin: 1 µs left gives 1 ms, 2500 µs gives 3. Once the deadline has passed
    // the result is 0, so poll still reports what is ready but does not wait.
    bigtime_t left = deadline - system_time();
    return left <= 0 ? 0 : static_cast<int>(std::min<bigtime_t>(left / 1000 + 1, INT_MAX));
}

// `timeout` from now, B_INFINITE_TIMEOUT and the like saturating rather than wrapping.
bigtime_t DeadlineIn(bigtime_t timeout)
{
    bigtime_t now = system_time();
    // The test subtracts instead of adding, because now + timeout could overflow a signed integer
    // before it was compared.
    return timeout >= B_INFINITE_TIMEOUT - now ? B_INFINITE_TIMEOUT : now + timeout;
}

// Only the characters before a final "*" are compared: "KIVEL_NATS_*" tests 11 of them, so
// KIVEL_NATS_URL matches and KIVEL_NODE does not. A lone "*" matches every name.
bool Matches(const std::string& name, const std::string& pattern)
{
    if (!pattern.empty() && pattern.back() == '*')
        return name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return name == pattern;
}

// Inherited entries are filtered first and the explicit settings added after, so a name that is
// both in `unset` and in `environment` still reaches the child, with the value given here.
std::vector<std::string> EnvironmentFor(const Child::Options& options)
{
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string variable = *entry;
        // For an entry without "=", find gives npos and the whole entry counts as its name.
        std::string name = variable.substr(0, variable.find('='));
        bool dropped = std::any_of(options.unset.begin(), options.unset.end(),
                                   [&](const std::string& pattern) { return Matches(name, pattern); })
                       || std::any_of(options.environment.begin(), options.environment.end(),
                                      [&](const auto& setting) { return setting.first == name; });
        if (!dropped)
            variables.push_back(std::move(variable));
    }
    for (const auto& [name, value] : options.environment) {
        // Removing the earlier pair makes the later one win: A=1 then A=2 leaves only A=2. The "="
        // in the prefix keeps A from removing AB=3.
        std::erase_if(variables, [&](const std::string& variable) { return variable.rfind(name + "=", 0) == 0; });
        variables.push_back(name + "=" + value);
    }
    return variables;
}

// Returns the master and puts the path of the other side in `slave`, which the child opens by name
// after the fork.
int OpenTerminal(std::string* slave)
{
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0)
        throw std::runtime_error("no pseudo-terminal");
    *slave = name;
    return master;
}

} // namespace

// Looks in the buffer before it polls, so a line already read is returned even when the deadline
// has passed. A read may bring more than one line: "a\nb" returns "a" and keeps "b". An unfinished
// last line stays in `buffered` when the stream ends.
std::string ReadLineBefore(int fd, std::string& buffered, bigtime_t deadline)
{
    for (;;) {
        if (size_t end = buffered.find('\n'); end != std::string::npos) {
            std::string line = buffered.substr(0, end);
            buffered.erase(0, end + 1);
            return line;
        }
        pollfd item{fd, POLLIN, 0};
        int ready = ::poll(&item, 1, MillisUntil(deadline));
        // Starting over after a signal does not lengthen the wait, as the deadline is an absolute
        // time.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return {};
        char chunk[4096];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        buffered.append(chunk, static_cast<size_t>(n));
    }
}

// --- LineReader

LineReader::~LineReader()
{
    // After Release the descriptor is -1 here and belongs to the caller, who closes it.
    if (fFd >= 0)
        ::close(fFd);
}

std::string LineReader::ReadLine(bigtime_t timeout)
{
    return ReadLineBefore(fFd, fBuffered, DeadlineIn(timeout));
}

std::string LineReader::ReadRest(bigtime_t timeout)
{
    bigtime_t deadline = DeadlineIn(timeout);
    std::string all;
    // Bytes that an earlier ReadLine read beyond its line come first in the result, and the buffer
    // is left empty.
    all.swap(fBuffered);
    for (;;) {
        pollfd item{fFd, POLLIN, 0};
        int ready = ::poll(&item, 1, MillisUntil(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return all;
        char chunk[65536];
        ssize_t n = ::read(fFd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // An error ends the reading like the end of the stream does, and what came before it is
        // still returned.
        if (n <= 0)
            return all;
        all.append(chunk, static_cast<size_t>(n));
    }
}

bool LineReader::WaitForLine(const std::string& text, bigtime_t timeout)
{
    // One deadline covers all the lines, so a program that keeps printing cannot stretch the wait.
    bigtime_t deadline = DeadlineIn(timeout);
    while (system_time() < deadline) {
        std::string line = ReadLineBefore(fFd, fBuffered, deadline);
        if (line.find(text) != std::string::npos)
            return true;
        if (line.empty() && fBuffered.empty())
            return false;
    }
    return false;
}

int LineReader::Release()
{
    int fd = fFd;
    fFd = -1;
    return fd;
}

// The zeroed address asks for port 0, which makes the kernel choose an unused one at bind;
// getsockname then reads back which it was.
int FreeLoopbackPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
                 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!bound)
        throw std::runtime_error("no free loopback port");
    return ntohs(address.sin_port);
}

// --- Child

Child::Child(const std::string& program, const std::vector<std::string>& arguments)
    : Child(program, arguments, Options{})
{
}

// Opens the descriptors each Stream kind needs, forks, and lets the child put its ends in place
// before execve. A program that cannot be run does not throw here: the child writes a message on
// its standard error and exits with 127, which Wait returns.
Child::Child(const std::string& program, const std::vector<std::string>& arguments, const Options& options)
{
    // Everything the child needs is made before the fork, so that between fork and exec it
    // only calls what is safe there.
    std::vector<std::string> variables = EnvironmentFor(options);
    // These pointers lead into `variables`, which must not change from here until the fork.
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    // The program's path is also its argv[0]. execve does not search PATH, so a bare name is taken
    // relative to the working directory.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // The child's end of each stream (-1: none, or what the kind says) and the caller's.
    int childEnd[3] = {-1, -1, -1};
    int callerEnd[3] = {-1, -1, -1};
    std::string terminal;
    const Stream kinds[3] = {options.in, options.out, options.err};
    const std::string* files[3] = {nullptr, &options.outFile, &options.errFile};
    auto closeAll = [&] {
        for (int stream = 0; stream < 3; ++stream) {
            for (int fd : {childEnd[stream], callerEnd[stream]}) {
                if (fd >= 0)
                    ::close(fd);
            }
        }
    };
    for (int stream = 0; stream < 3; ++stream) {
        switch (kinds[stream]) {
        case Stream::kNull:
            childEnd[stream] = ::open("/dev/null", (stream == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            break;
        case Stream::kFile:
            if (stream == 2 && kinds[1] == Stream::kFile && options.errFile == options.outFile)
                break; // standard error goes where standard output goes, at the same offset
            childEnd[stream] = ::open(files[stream]->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            break;
        case Stream::kPipe: {
            int ends[2];
            // Close-on-exec on both ends keeps them out of other programs this process starts; a
            // stray copy of a write end would hold off the end of the stream.
            if (::pipe2(ends, O_CLOEXEC) != 0) {
                closeAll();
                throw std::runtime_error("pipe failed");
            }
            // ends[0] is read and ends[1] written, so standard input gives the child the reading
            // end and the outputs give it the writing one.
            childEnd[stream] = stream == 0 ? ends[0] : ends[1];
            callerEnd[stream] = stream == 0 ? ends[1] : ends[0];
            break;
        }
        case Stream::kTerminal:
            // Standard input has no terminal of its own: it shares the master opened for standard
            // output, so it needs that stream to be a terminal too.
            if (stream == 2 || (stream == 0 && kinds[1] != Stream::kTerminal))
                throw std::invalid_argument("a terminal is for standard output, and input with it");
            if (stream == 1) {
                callerEnd[1] = OpenTerminal(&terminal);
                if (options.terminalRows != 0 && options.terminalColumns != 0) {
                    winsize size{};
                    size.ws_row = options.terminalRows;
                    size.ws_col = options.terminalColumns;
                    ::ioctl(callerEnd[1], TIOCSWINSZ, &size);
                }
                // The loop passed standard input before the master existed, so its end is filled
                // in now. It is a duplicate because CloseIn and the LineReader each close their
                // own.
                if (kinds[0] == Stream::kTerminal)
                    callerEnd[0] = ::fcntl(callerEnd[1], F_DUPFD_CLOEXEC, 0);
            }
            break;
        case Stream::kInherit:
        case Stream::kClosed:
        case Stream::kMerged:
            break;
        }
    }
    // The child compares this with getppid(). PR_SET_PDEATHSIG says nothing of a parent that died
    // before it was set, and the child would run on.
    pid_t parent = ::getpid();
    fPid = ::fork();
    if (fPid < 0) {
        closeAll();
        throw std::runtime_error("fork failed");
    }
    if (fPid == 0) {
        ::setpgid(0, 0);
        // A caller that crashes, or is killed at its timeout, takes its children with it; one
        // that ended before this line was reached is noticed here.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        // Opened only in the child, so that the caller holds no copy of this side and its reads
        // end when the child's side closes.
        if (kinds[1] == Stream::kTerminal)
            childEnd[1] = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
        if (kinds[0] == Stream::kTerminal)
            childEnd[0] = childEnd[1];
        // The order 0, 1, 2 matters: a merged standard error, or one sharing the output file,
        // copies descriptor 1, which must have its final target by then. An inherited stream has
        // -1 and is left as it is.
        for (int stream = 0; stream < 3; ++stream) {
            if (kinds[stream] == Stream::kClosed)
                ::close(stream);
            else if (kinds[stream] == Stream::kMerged || (stream == 2 && kinds[2] == Stream::kFile && childEnd[2] < 0))
                ::dup2(1, 2);
            else if (childEnd[stream] >= 0)
                ::dup2(childEnd[stream], stream);
        }
        if (options.openFiles != 0) {
            // Both the soft and the hard limit are set, so an unprivileged program cannot raise it
            // again.
            rlimit limit{options.openFiles, options.openFiles};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        // A blocked signal stays blocked across execve. Without this, a caller that blocks SIGTERM
        // would start children that do not react to it.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(program.c_str(), argv.data(), envp.data());
        // Reached only when execve failed. _exit skips the exit handlers and buffered output
        // copied from the parent, which exit would run and write a second time.
        const char message[] = "cannot run the program\n";
        [[maybe_unused]] ssize_t ignored = ::write(2, message, sizeof message - 1);
        ::_exit(127);
    }
    ::setpgid(fPid, fPid); // also here, so that it holds before the child runs
    // The parent must drop its copies of the child's ends: while it held a pipe's write end,
    // reading that pipe would never come to an end.
    for (int fd : childEnd) {
        if (fd >= 0)
            ::close(fd);
    }
    // From here the object owns the caller's ends; a stream without one leaves -1, or a null fOut.
    fIn = callerEnd[0];
    if (callerEnd[1] >= 0)
        fOut = std::make_unique<LineReader>(callerEnd[1]);
    fErr = callerEnd[2];
}

Child::~Child()
{
    Kill();
    for (int fd : {fIn, fErr}) {
        if (fd >= 0)
            ::close(fd);
    }
}

void Child::CloseIn()
{
    if (fIn >= 0)
        ::close(fIn);
    // The -1 keeps the destructor from closing the same number again after it has been reused.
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
    return fOut ? fOut->ReadLine(timeout) : std::string();
}

std::string Child::ReadRest(bigtime_t timeout)
{
    return fOut ? fOut->ReadRest(timeout) : std::string();
}

// True only when the whole line and its newline went out in one write; false as well when there is
// no open input.
bool Child::WriteLine(const std::string& line)
{
    std::string text = line + "\n";
    return fIn >= 0 && ::write(fIn, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Reads both streams in one loop, because draining one to its end first could leave the child
// blocked on the other's full pipe. With neither stream piped it returns at once with `ended`
// true.
Child::Collected Child::Collect(bigtime_t timeout)
{
    bigtime_t deadline = DeadlineIn(timeout);
    Collected collected;
    int outFd = fOut ? fOut->Fd() : -1;
    pollfd items[2] = {{outFd, POLLIN, 0}, {fErr, POLLIN, 0}};
    std::string* into[2] = {&collected.out, &collected.err};
    for (;;) {
        if (items[0].fd < 0 && items[1].fd < 0) {
            collected.ended = true;
            break;
        }
        int ready = ::poll(items, 2, MillisUntil(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, not just POLLIN: a closed pipe with nothing left reports only
            // POLLHUP, and the read must still happen to find the end. poll skips entries whose
            // descriptor is negative.
            if (items[i].fd < 0 || items[i].revents == 0)
                continue;
            char chunk[65536];
            ssize_t n = ::read(items[i].fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                items[i].fd = -1; // its end, or EIO from a terminal whose other side has closed
            else
                into[i]->append(chunk, static_cast<size_t>(n));
        }
    }
    return collected;
}

int WaitForEnd(pid_t pid, bigtime_t timeout)
{
    // A process descriptor becomes readable when the child ends: waited on, not polled for.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        bigtime_t deadline = DeadlineIn(timeout);
        pollfd item{pidfd, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&item, 1, MillisUntil(deadline));
        } while (ready < 0 && errno == EINTR);
        ::close(pidfd);
    }
    int status;
    // WNOHANG separates the outcomes: an exit with 3 gives 3, a death by SIGKILL gives 128 + 9 =
    // 137, and 0 means still running, so the child is killed and reaped below.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid)
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done == 0) {
        // A pid that was not started by Child may still be in this process's own group, so the
        // group is signalled only if the pid leads it.
        if (::getpgid(pid) == pid)
            ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return -1;
}

int Child::Wait(bigtime_t timeout)
{
    if (fReaped)
        return -1;
    int status = WaitForEnd(fPid, timeout);
    // Set even when the result is -1, since a child that ran out of time has been killed and
    // reaped by then.
    fReaped = true;
    return status;
}

int Child::Stop(int signal, bigtime_t timeout)
{
    Signal(signal);
    return Wait(timeout);
}

void Child::Signal(int signal)
{
    if (!fReaped)
        ::kill(fPid, signal);
}

void Child::Kill()
{
    // A pid of -1 must not get past this: kill(-1) signals every process the caller may signal.
    if (fReaped || fPid <= 0)
        return;
    ::kill(-fPid, SIGKILL);
    ::kill(fPid, SIGKILL);
    ::waitpid(fPid, nullptr, 0);
    fReaped = true;
}

} // namespace kivel::testkit
