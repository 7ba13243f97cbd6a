/*
 * Gives programs a runtime directory and boot volume of their own through environment settings,
 * and ends those programs when it goes. The start methods all lead to Launch, which keeps each
 * Child in fChildren; Wait and Stop look a pid up there and fall back to WaitForEnd for others.
 * With `adopt`, the constructor sets the environment of this process, so children inherit it and
 * be_roster can be asked; without it, Launch passes the settings on itself. The directories are
 * members, so they are removed after the destructor's body has ended the children.
 */
#include "PrivateSystem.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <Roster.h>

#include "RelayProtocol.h"

namespace kivel::testkit {

TempDir::TempDir(const char* prefix)
{
    // mkdtemp replaces the six X's in place, so the path must be in a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    ::chmod(pattern.c_str(), 0700);
    fPath = pattern;
}

TempDir::~TempDir()
{
    // With an error_code remove_all reports a failure there instead of throwing out of a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(fPath, ignored);
}

PrivateSystem::PrivateSystem() : PrivateSystem(Options{}) {}

PrivateSystem::PrivateSystem(Options options)
    : fOptions(std::move(options)), fRuntime("kivel-run"), fVolume("kivel-vol")
{
    fEnvironment = {{"KIVEL_RUNTIME_DIR", fRuntime.Path()},
                    {"KIVEL_BOOT_VOLUME", fVolume.Path()},
                    {"KIVEL_ALERT", "stderr"}};
    // Coming after the system's own settings, a caller's value wins on the same name, both in
    // setenv below and in a Child's environment.
    fEnvironment.insert(fEnvironment.end(), fOptions.environment.begin(), fOptions.environment.end());
    if (fOptions.adopt) {
        for (const auto& [name, value] : fEnvironment)
            ::setenv(name.c_str(), value.c_str(), 1);
    }
}

PrivateSystem::~PrivateSystem()
{
    if (fOptions.grace > 0) {
        // All are signalled before the first wait and share one deadline: with a grace of 2 s, a
        // first child that takes 1.5 s leaves 0.5 s for the next. With 0 left, Wait still collects
        // a child that has ended and kills one that has not.
        for (auto& child : fChildren)
            child->Signal(SIGTERM);
        bigtime_t deadline = system_time() + fOptions.grace;
        for (auto& child : fChildren)
            child->Wait(std::max<bigtime_t>(deadline - system_time(), 0));
    }
    // Each child leads a process group of its own, so whatever it started (a daemon's servers)
    // goes with it.
    fChildren.clear();
    if (!fOptions.adopt)
        return;
    // And whatever still runs in this system's roster goes too.
    std::vector<app_info> apps;
    if (be_roster->GetAppList(&apps) == B_OK) {
        for (const app_info& app : apps) {
            // This process may be in the roster itself and must not be killed.
            if (app.team != ::getpid())
                ::kill(app.team, SIGKILL);
        }
    }
}

Child& PrivateSystem::Launch(const std::string& program, const std::vector<std::string>& arguments,
                             const Child::Options& options)
{
    // The adopted system is where this process runs: its children inherit this process's
    // environment as it is when they start, a setting the caller made for them included. The
    // children of another system leave out where this process runs and get that system's.
    Child::Options placed = options;
    if (!fOptions.adopt) {
        placed.unset.insert(placed.unset.end(), kPlacementSettings.begin(), kPlacementSettings.end());
        placed.environment = fEnvironment;
        // Added last, so that a setting of this one start wins over the system's.
        placed.environment.insert(placed.environment.end(), options.environment.begin(), options.environment.end());
    }
    fChildren.push_back(std::make_unique<Child>(program, arguments, placed));
    // The reference stays valid as the vector grows, because the vector holds only the pointer to
    // the Child.
    return *fChildren.back();
}

Child& PrivateSystem::Launch(const std::string& program, const std::vector<std::string>& arguments)
{
    return Launch(program, arguments, fOptions.child);
}

pid_t PrivateSystem::Start(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& outputFile)
{
    Child::Options options = fOptions.child;
    if (!outputFile.empty()) {
        // The same name for both makes Child open the file once, so the two streams do not
        // overwrite each other.
        options.out = options.err = Child::Stream::kFile;
        options.outFile = options.errFile = outputFile;
    }
    return Launch(program, arguments, options).Pid();
}

pid_t PrivateSystem::StartApp(const std::string& program, const std::vector<std::string>& arguments,
                              const char* signature, bigtime_t timeout)
{
    if (!fOptions.adopt)
        throw std::logic_error("the roster of a system this process did not adopt is not this process's");
    pid_t child = Start(program, arguments);
    // When this fails the program is not stopped here; it stays in fChildren and ends with the
    // system.
    if (be_roster->WaitForApp(signature, timeout) != B_OK)
        throw std::runtime_error(std::string(signature) + " did not register");
    return child;
}

pid_t PrivateSystem::StartDaemon(const std::string& program, const std::vector<std::string>& arguments,
                                 const std::string& logPath, bigtime_t timeout)
{
    if (!fOptions.adopt)
        throw std::logic_error("the roster of a system this process did not adopt is not this process's");
    pid_t daemon = Start(program, arguments, logPath);
    if (be_roster->WaitForApp(relay::kDaemonSignature, timeout) != B_OK) {
        // The log goes into the exception, as the file may be gone by the time someone reads the
        // message.
        std::ifstream in(logPath, std::ios::binary);
        std::stringstream log;
        log << in.rdbuf();
        throw std::runtime_error("kiveld did not register: " + log.str());
    }
    return daemon;
}

// Children already reaped are found too, so a second Wait for one returns -1 from Child and does
// not reach WaitForEnd.
Child* PrivateSystem::Find(pid_t pid)
{
    for (auto& child : fChildren) {
        if (child->Pid() == pid)
            return child.get();
    }
    return nullptr;
}

int PrivateSystem::Wait(pid_t pid, bigtime_t timeout)
{
    // A child the test started by other means (in a namespace of its own, say) is waited for
    // all the same.
    Child* child = Find(pid);
    return child != nullptr ? child->Wait(timeout) : WaitForEnd(pid, timeout);
}

int PrivateSystem::Stop(pid_t pid, int signal, bigtime_t timeout)
{
    // A child of this system must be stopped through its Child, so that fReaped is set; reaped
    // behind its back, its pid would be signalled again when the system goes.
    Child* child = Find(pid);
    if (child != nullptr)
        return child->Stop(signal, timeout);
    ::kill(pid, signal);
    return WaitForEnd(pid, timeout);
}

} // namespace kivel::testkit
