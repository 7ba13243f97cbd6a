// Test helpers for work that crosses processes: a private runtime directory and boot volume
// per test, child programs started in them, and nothing left running when the test ends.
#ifndef KIVEL_TESTS_SUPPORT_CHILD_PROCESSES_H
#define KIVEL_TESTS_SUPPORT_CHILD_PROCESSES_H

#include <string>
#include <sys/types.h>
#include <vector>

#include <OS.h>

namespace kivel::test {

// A temporary directory, removed with everything in it when this goes.
class TempDir {
public:
    explicit TempDir(const char* prefix = "kivel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return fPath; }

private:
    std::string fPath;
};

// Points this process (and every child it starts) at a fresh runtime directory and boot
// volume, for as long as it lives; children still running at the end are killed.
class IsolatedSystem {
public:
    IsolatedSystem();
    ~IsolatedSystem();

    const std::string& RuntimeDir() const { return fRuntime.Path(); }
    const std::string& BootVolume() const { return fVolume.Path(); }

    // Starts `program` (a path) with `arguments`; its output goes to `outputFile` when given,
    // else to the test's own. Returns the child's pid.
    pid_t Start(const std::string& program, const std::vector<std::string>& arguments,
                const std::string& outputFile = "");
    // Starts it and waits until an application with `signature` is in the roster.
    pid_t StartApp(const std::string& program, const std::vector<std::string>& arguments,
                   const char* signature, bigtime_t timeout = 10000000);
    // Waits for a child to end, at most `timeout`; its exit status, or -1 (then it is killed).
    int Wait(pid_t child, bigtime_t timeout = 10000000);
    // Stops a child by signal and waits for it.
    int Stop(pid_t child, int signal);

private:
    TempDir fRuntime;
    TempDir fVolume;
    std::vector<pid_t> fChildren;
};

// Where the build put the programs (KIVEL_BIN_DIR) and the test programs (KIVEL_TEST_BIN_DIR).
std::string BinDir();
std::string TestBinDir();

// The socket the application of `team` listens on in `runtimeDir` (named after its team and
// its process instance), or "" when there is none.
std::string SocketOf(const std::string& runtimeDir, pid_t team);

// `program` and `arguments` as execv takes them, ending in a null; they point into the
// strings given, which must outlive the result.
std::vector<char*> ArgvFor(const std::string& program, const std::vector<std::string>& arguments);

// The whole content of a file.
std::string ReadFile(const std::string& path);

// The next line (without its newline) that comes on `fd` before `deadline`, kept in `buffered`
// between calls; "" when none came in time or the stream ended first.
std::string ReadLineBefore(int fd, std::string& buffered, bigtime_t deadline);

} // namespace kivel::test

#endif
