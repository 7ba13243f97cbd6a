// A private system for a test or a benchmark: a runtime directory and a boot volume of its own
// (temporary folders, removed with it), the programs started in it, and the relay daemon,
// started and waited for until it has registered. Everything started in it is stopped when it
// goes, and, in the system this process adopted, every application still in its roster too.
#ifndef KIVEL_TESTKIT_PRIVATE_SYSTEM_H
#define KIVEL_TESTKIT_PRIVATE_SYSTEM_H

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include <OS.h>

#include "Child.h"

namespace kivel::testkit {

// A temporary directory (mode 0700), removed with everything in it when this goes.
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

class PrivateSystem {
public:
    struct Options {
        // Settings of its programs besides the system's own (KIVEL_RUNTIME_DIR,
        // KIVEL_BOOT_VOLUME, KIVEL_ALERT=stderr).
        Environment environment;
        // This process's own system: its settings are set in this process too, so that the
        // roster it asks, and the children it starts by other means, are this system's.
        bool adopt = true;
        // At its end its programs get SIGTERM and this long to end before they are killed;
        // 0 kills them at once.
        bigtime_t grace = 0;
        // How its programs' standard streams are, unless a start says otherwise.
        Child::Options child;
    };

    PrivateSystem();
    explicit PrivateSystem(Options options);
    ~PrivateSystem();
    PrivateSystem(const PrivateSystem&) = delete;
    PrivateSystem& operator=(const PrivateSystem&) = delete;

    const std::string& RuntimeDir() const { return fRuntime.Path(); }
    const std::string& BootVolume() const { return fVolume.Path(); }
    // The settings its programs get, the system's own first.
    const Environment& ChildEnvironment() const { return fEnvironment; }

    // Starts `program` with `arguments` in this system, its streams as `options` say (their
    // environment comes on top of what the system gives): the child, owned by the system.
    Child& Launch(const std::string& program, const std::vector<std::string>& arguments,
                  const Child::Options& options);
    Child& Launch(const std::string& program, const std::vector<std::string>& arguments);
    // Starts it with its output (standard output and error) in `outputFile` when given, else
    // as the system's options say: its pid.
    pid_t Start(const std::string& program, const std::vector<std::string>& arguments,
                const std::string& outputFile = "");
    // Starts it and waits until an application with `signature` is in the roster (throws
    // otherwise). Only in the adopted system: the roster asked is that of this process.
    pid_t StartApp(const std::string& program, const std::vector<std::string>& arguments,
                   const char* signature, bigtime_t timeout = 10000000);
    // Starts the relay daemon `program` with `arguments`, its output in `logPath`, and waits
    // until it has registered (throws otherwise, with its log).
    pid_t StartDaemon(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& logPath, bigtime_t timeout = 10000000);

    // The child started here with `pid`, or nullptr.
    Child* Find(pid_t pid);
    // Waits for a child (started here or not) to end, at most `timeout`: its exit status, or -1
    // (then it is killed).
    int Wait(pid_t pid, bigtime_t timeout = 10000000);
    // Stops a child by signal and waits for it.
    int Stop(pid_t pid, int signal, bigtime_t timeout = 10000000);

private:
    Options fOptions;
    TempDir fRuntime;
    TempDir fVolume;
    Environment fEnvironment;
    std::vector<std::unique_ptr<Child>> fChildren;
};

} // namespace kivel::testkit

#endif
