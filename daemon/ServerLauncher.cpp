#include "ServerLauncher.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Message.h>
#include <Roster.h>

#include "RelayProtocol.h"

extern char** environ;

namespace kivel::relay {

namespace {

// Programs being started at once; requests for a further one are refused as busy.
constexpr size_t kMaxLaunches = 32;
// How often a launch looks whether its program died or the daemon stops while it waits for
// the registration: the roster's wait cannot also watch a process.
constexpr bigtime_t kWatchSlice = 50000;
// Posting the answer to a loop that has stopped reading must not hold up the daemon's end.
constexpr bigtime_t kAnswerTimeout = 1000000;

// A descriptor that becomes readable when the child ends (glibc's wrapper lacks C linkage
// in C++ here, so the system call is made directly).
int OpenPidFd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool Readable(int fd, int timeoutMs)
{
    pollfd item{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&item, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// Reaps the child behind `pidfd` once it ended: its exit status as a text.
std::string Reap(int pidfd)
{
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0)
        return "an unknown status";
    if (info.si_code == CLD_EXITED)
        return "status " + std::to_string(info.si_status);
    return std::string("signal ") + ::strsignal(info.si_status);
}

} // namespace

std::string FolderList(const std::vector<std::string>& folders)
{
    std::string list;
    for (const std::string& folder : folders)
        list += (list.empty() ? "" : ", ") + folder;
    return list;
}

ServerLauncher::ServerLauncher(std::vector<std::string> folders, bigtime_t registerTimeout,
                               std::string node, std::shared_ptr<spdlog::logger> log)
    : fRegisterTimeout(registerTimeout),
      fNode(std::move(node)),
      fLog(std::move(log)),
      fStopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      fIndex(std::move(folders))
{
}

ServerLauncher::~ServerLauncher()
{
    Stop();
    if (fStopFd >= 0)
        ::close(fStopFd);
}

bool ServerLauncher::Launch(const std::string& signature, const BMessenger& notify)
{
    std::lock_guard lock(fMutex);
    if (fStopping)
        return false;
    CollectFinished();
    auto waiting = fWaiting.find(signature);
    if (waiting != fWaiting.end()) {
        waiting->second.push_back(notify);
        return true;
    }
    if (fWaiting.size() >= kMaxLaunches)
        return false;
    fWaiting[signature].push_back(notify);
    Worker& worker = fWorkers.emplace_back();
    worker.thread = std::thread(&ServerLauncher::Run, this, signature, &worker);
    return true;
}

void ServerLauncher::Stop()
{
    std::list<Worker> workers;
    {
        std::lock_guard lock(fMutex);
        if (fStopping)
            return;
        fStopping = true;
        workers.swap(fWorkers);
    }
    uint64 one = 1;
    if (fStopFd >= 0)
        (void)!::write(fStopFd, &one, sizeof one);
    for (Worker& worker : workers)
        worker.thread.join();
}

void ServerLauncher::CollectFinished()
{
    for (auto it = fWorkers.begin(); it != fWorkers.end();) {
        if (it->done) {
            it->thread.join();
            it = fWorkers.erase(it);
        } else {
            ++it;
        }
    }
}

void ServerLauncher::Run(const std::string& signature, Worker* worker)
{
    std::string path;
    {
        std::lock_guard lock(fIndexMutex);
        path = fIndex.Find(signature);
    }
    if (path.empty()) {
        Answer(signature, kNoServerStatus,
               "no application with signature " + signature + " runs on node \"" + fNode
                   + "\", and no program in the launch folders (" + FolderList(fIndex.Folders())
                   + ") carries that signature");
    } else {
        std::string reason;
        bool answered = false;
        status_t status = StartAndWatch(signature, path, &reason, &answered);
        if (!answered)
            Answer(signature, status, reason);
    }
    std::lock_guard lock(fMutex);
    worker->done = true;
}

status_t ServerLauncher::StartAndWatch(const std::string& signature, const std::string& path,
                                       std::string* reason, bool* answered)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawnattr_init(&attributes);
    // The program starts clean of the daemon's signal handling, in a process group of its
    // own, so that a Ctrl-C meant for the daemon leaves the servers it started running.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setflags(&attributes,
                               POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    int error = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        *reason = "cannot start " + path + ": " + std::strerror(error);
        return kLaunchFailedStatus;
    }
    int pidfd = OpenPidFd(pid);
    if (pidfd < 0) {
        // Without a handle on the child it cannot be watched; it is reaped blindly.
        ::waitpid(pid, nullptr, WNOHANG);
        *reason = "cannot watch " + path + " (pid " + std::to_string(pid) + "): " + std::strerror(errno);
        return kLaunchFailedStatus;
    }
    fLog->info("started {} (pid {}) for {}", path, pid, signature);

    bigtime_t deadline = system_time() + fRegisterTimeout;
    for (;;) {
        bigtime_t left = deadline - system_time();
        bigtime_t slice = std::max<bigtime_t>(0, std::min(left, kWatchSlice));
        if (be_roster->WaitForApp(signature.c_str(), slice) == B_OK) {
            Answer(signature, B_OK, "");
            *answered = true;
            break;
        }
        if (Readable(pidfd, 0)) {
            std::string how = Reap(pidfd);
            ::close(pidfd);
            *reason = path + " (pid " + std::to_string(pid) + ") ended with " + how
                      + " before it registered as " + signature;
            return kLaunchFailedStatus;
        }
        if (Readable(fStopFd, 0)) {
            ::close(pidfd);
            *answered = true; // nobody is left to tell
            return B_CANCELED;
        }
        if (left <= 0) {
            ::kill(pid, SIGTERM);
            Answer(signature, kLaunchTimedOutStatus,
                   path + " (pid " + std::to_string(pid) + ") did not register as " + signature + " within "
                       + std::to_string(fRegisterTimeout / 1000) + " ms; it was stopped");
            *answered = true;
            break;
        }
    }

    // It runs (or was told to stop): reap it when it ends, unless the daemon ends first.
    pollfd items[2] = {{pidfd, POLLIN, 0}, {fStopFd, POLLIN, 0}};
    int ready;
    do {
        ready = ::poll(items, 2, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready > 0 && (items[0].revents & POLLIN))
        fLog->info("{} (pid {}) for {} ended with {}", path, pid, signature, Reap(pidfd));
    ::close(pidfd);
    return B_OK;
}

void ServerLauncher::Answer(const std::string& signature, status_t status, const std::string& reason)
{
    std::vector<BMessenger> waiting;
    {
        std::lock_guard lock(fMutex);
        auto found = fWaiting.find(signature);
        if (found == fWaiting.end())
            return;
        waiting.swap(found->second);
        fWaiting.erase(found);
    }
    if (status != B_OK)
        fLog->warn("cannot start a server for {}: {}", signature, reason);
    BMessage result(kLaunchResult);
    result.AddString(kLaunchSignatureField, signature.c_str());
    result.AddInt32(kLaunchStatusField, status);
    result.AddString(kLaunchReasonField, reason.c_str());
    for (BMessenger& notify : waiting)
        notify.SendMessage(&result, static_cast<BHandler*>(nullptr), kAnswerTimeout);
}

} // namespace kivel::relay
