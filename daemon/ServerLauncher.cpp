#include "ServerLauncher.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <Message.h>
#include <Roster.h>

#include "LaunchedProgram.h"
#include "RelayProtocol.h"

namespace kivel::relay {

namespace {

// Programs being started at once; requests for a further one are refused as busy.
constexpr size_t kMaxLaunches = 32;
// Posting the answer to a loop that has stopped reading must not hold up the daemon's end.
constexpr bigtime_t kAnswerTimeout = 1000000;
// How long a program is waited for once it has been sent SIGKILL.
constexpr bigtime_t kKillWait = 1000000;

// Readable once Hurry was called. One for the process, made by the first launcher and kept
// open for good, so that the signal handler calling Hurry never finds it closed.
std::atomic<int> gHurryFd{-1};
std::once_flag gHurryMade;

int HurryFd()
{
    std::call_once(gHurryMade, [] { gHurryFd.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); });
    return gHurryFd.load();
}

// A launch thread takes no signals: they are the application's business, and none of its
// waits is then ever cut short by one.
void BlockSignals()
{
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// One descriptor readable as soon as any of `fds` is.
platform::sys::UniqueFd EitherOf(std::initializer_list<int> fds)
{
    // An epoll descriptor is itself readable while one of its members is, so a wait that accepts a
    // single descriptor can watch several.
    platform::sys::UniqueFd set(::epoll_create1(EPOLL_CLOEXEC));
    for (int fd : fds) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (!set.Valid() || ::epoll_ctl(set.Get(), EPOLL_CTL_ADD, fd, &event) != 0)
            return {};
    }
    return set;
}

} // namespace

std::string FolderList(const std::vector<std::string>& folders)
{
    std::string list;
    for (const std::string& folder : folders)
        list += (list.empty() ? "" : ", ") + folder;
    return list;
}

ServerLauncher::ServerLauncher(std::vector<std::string> folders, bigtime_t registerTimeout, bigtime_t stopGrace,
                               std::string node, std::shared_ptr<spdlog::logger> log)
    : fRegisterTimeout(registerTimeout),
      fStopGrace(stopGrace),
      fNode(std::move(node)),
      fLog(std::move(log)),
      fIndex(std::move(folders))
{
    (void)fStop.Init(); // without it nothing is launched (Launch)
    (void)HurryFd();    // made here, never in the signal handler
}

bool ServerLauncher::Hurry()
{
    uint64_t one = 1;
    int fd = gHurryFd.load();
    if (fd < 0)
        return false;
    (void)!::write(fd, &one, sizeof one);
    return true;
}

ServerLauncher::~ServerLauncher()
{
    Stop();
}

std::vector<std::string> ServerLauncher::Launchable()
{
    std::lock_guard lock(fIndexMutex);
    return fIndex.Signatures();
}

bool ServerLauncher::CanLaunch(const std::string& signature)
{
    std::lock_guard lock(fIndexMutex);
    return !fIndex.Find(signature).empty();
}

bool ServerLauncher::Launch(const std::string& signature, const BMessenger& notify)
{
    std::lock_guard lock(fMutex);
    // Without the eventfd a running thread could not be told to stop, so nothing is launched at
    // all.
    if (fStopping || !fStop.Valid())
        return false;
    CollectFinished();
    auto waiting = fWaiting.find(signature);
    if (waiting != fWaiting.end()) {
        if (std::find(waiting->second.begin(), waiting->second.end(), notify) == waiting->second.end())
            waiting->second.push_back(notify);
        return true;
    }
    // Only unanswered launches count: 40 servers that have registered keep 40 threads but take
    // none of the 32 places.
    if (fWaiting.size() >= kMaxLaunches)
        return false;
    fWaiting[signature].push_back(notify);
    // Run keeps a pointer to this element, which a std::list leaves valid through later insertions
    // and the swap in Stop. The lock is still held, so Answer cannot look for the entry before it
    // is there.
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
    fStop.Stop();
    for (Worker& worker : workers)
        worker.thread.join();
}

void ServerLauncher::CollectFinished()
{
    for (auto it = fWorkers.begin(); it != fWorkers.end();) {
        // The flag is set under fMutex, which the caller holds now, so the thread has already let
        // go of it and the join cannot deadlock.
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
    BlockSignals();
    platform::sys::NameThisThread("launcher");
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
    LaunchedProgram program;
    if (LaunchedProgram::Start(path, &program, reason) != B_OK)
        return kLaunchFailedStatus;
    std::string what = path + " (pid " + std::to_string(program.Pid()) + ")";
    fLog->info("started {} for {}", what, signature);

    // The roster's wait gives up as soon as the program ends or the launcher stops.
    platform::sys::UniqueFd endOrStop = EitherOf({program.EndFd(), fStop.Fd()});
    if (!endOrStop.Valid()) {
        *reason = "cannot watch " + what + ": " + ErrorText(errno);
        return kLaunchFailedStatus;
    }
    status_t status = be_roster->WaitForApp(signature.c_str(), fRegisterTimeout, endOrStop.Get());
    if (status == B_OK) {
        Answer(signature, B_OK, "");
    } else if (status == B_TIMED_OUT) {
        program.Terminate();
        Answer(signature, kLaunchTimedOutStatus,
               what + " did not register as " + signature + " within " + std::to_string(fRegisterTimeout / 1000)
                   + " ms; it was stopped");
    } else if (program.Ended()) {
        *reason = what + " ended with " + program.Reap() + " before it registered as " + signature;
        return kLaunchFailedStatus;
    } else if (status == B_CANCELED) {
        *answered = true; // the launcher stops: nobody is left to tell
        StopProgram(program, what + " for " + signature);
        return B_CANCELED;
    } else {
        *reason = "cannot wait for " + what + " to register as " + signature + ": " + status_text(status);
        return kLaunchFailedStatus;
    }
    *answered = true;
    WaitForEnd(program, what + " for " + signature);
    return B_OK;
}

void ServerLauncher::WaitForEnd(LaunchedProgram& program, const std::string& what)
{
    // No signal reaches this thread, so the wait ends only with one of the two.
    pollfd items[2] = {{program.EndFd(), POLLIN, 0}, {fStop.Fd(), POLLIN, 0}};
    int ready = 0;
    if (platform::sys::Poll(items, 2, B_INFINITE_TIMEOUT, &ready) != B_OK)
        return;
    if (items[0].revents & POLLIN)
        fLog->info("{} ended with {}", what, program.Reap());
    else
        StopProgram(program, what);
}

void ServerLauncher::StopProgram(LaunchedProgram& program, const std::string& what)
{
    if (!program.Ended()) {
        fLog->info("{} is sent SIGTERM and has {} ms to end", what, fStopGrace / 1000);
        program.Terminate();
        // It ends, or the grace passes, or the daemon is asked again to stop and has no time
        // left to give it.
        pollfd items[2] = {{program.EndFd(), POLLIN, 0}, {HurryFd(), POLLIN, 0}};
        int ready = 0;
        (void)platform::sys::Poll(items, items[1].fd >= 0 ? 2 : 1, platform::sys::DeadlineAfter(fStopGrace), &ready);
        if (!program.Ended()) {
            if (items[1].revents & POLLIN)
                fLog->warn("{} is killed at once: the daemon was asked again to stop", what);
            else
                fLog->warn("{} did not end within {} ms of SIGTERM; it is killed", what, fStopGrace / 1000);
            program.Kill();
            // Only a process stuck in the kernel outlasts SIGKILL; the daemon does not wait
            // for it longer than this.
            if (!program.WaitEnded(platform::sys::DeadlineAfter(kKillWait))) {
                fLog->error("{} did not end even when killed; it is left behind", what);
                return;
            }
        }
    }
    fLog->info("{} ended with {}", what, program.Reap());
}

void ServerLauncher::Answer(const std::string& signature, status_t status, const std::string& reason)
{
    std::vector<BMessenger> waiting;
    {
        std::lock_guard lock(fMutex);
        auto found = fWaiting.find(signature);
        if (found == fWaiting.end())
            return;
        // Taken out under the lock but posted to after it, so a slow receiver does not block
        // Launch. With the entry gone, the next Launch for this signature starts a new worker.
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
