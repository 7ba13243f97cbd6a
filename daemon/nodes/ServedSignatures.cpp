#include "ServedSignatures.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace kivel::relay::nodes {

namespace {

// What a registration's or a program's coming and going looks like in a folder.
constexpr uint32_t kWatched = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_ATTRIB;
// How long a burst of changes is gathered before the set is read again.
constexpr int kGatherMs = 2;

void Drain(int fd)
{
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

} // namespace

ServedSignatures::ServedSignatures(std::vector<std::string> folders, Lister lister, Change change,
                                   std::shared_ptr<spdlog::logger> log)
    : fFolders(std::move(folders)), fLister(std::move(lister)), fChange(std::move(change)), fLog(std::move(log))
{
}

ServedSignatures::~ServedSignatures()
{
    Stop();
}

bool ServedSignatures::Start(std::string* problem)
{
    fInotify.Reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    fWake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fInotify.Valid() || !fWake.Valid()) {
        *problem = std::string("cannot watch the roster: ") + std::strerror(errno);
        return false;
    }
    for (const std::string& folder : fFolders) {
        // Watched before the first look, so that nothing between the two is missed. A launch
        // folder that is not there has nothing to start.
        if (::inotify_add_watch(fInotify.Get(), folder.c_str(), kWatched) < 0 && errno != ENOENT) {
            *problem = "cannot watch " + folder + ": " + std::strerror(errno);
            return false;
        }
    }
    Apply();
    fThread = std::thread([this] {
        platform::sys::NameThisThread("served signatures");
        Run();
    });
    return true;
}

void ServedSignatures::Recheck()
{
    if (fWake.Valid()) {
        uint64_t one = 1;
        (void)!::write(fWake.Get(), &one, sizeof one);
    }
}

void ServedSignatures::Stop()
{
    {
        std::lock_guard lock(fMutex);
        if (fStopping)
            return;
        fStopping = true;
    }
    Recheck();
    if (fThread.joinable())
        fThread.join();
}

std::set<std::string> ServedSignatures::Current()
{
    std::lock_guard lock(fMutex);
    return fServed;
}

void ServedSignatures::Run()
{
    for (;;) {
        pollfd items[2] = {{fInotify.Get(), POLLIN, 0}, {fWake.Get(), POLLIN, 0}};
        if (::poll(items, 2, -1) < 0 && errno != EINTR)
            return;
        {
            std::lock_guard lock(fMutex);
            if (fStopping)
                return;
        }
        // A registration is several steps (a file written aside, renamed, a socket made): the
        // set is read once they are done.
        ::poll(nullptr, 0, kGatherMs);
        Drain(fInotify.Get());
        Drain(fWake.Get());
        Apply();
    }
}

void ServedSignatures::Apply()
{
    // Counted before the reading, so that a registration made while it reads is read again.
    fReadings.fetch_add(1, std::memory_order_acq_rel);
    std::set<std::string> now = fLister();
    std::lock_guard lock(fMutex);
    if (fStopping)
        return;
    for (const std::string& signature : fServed)
        if (now.count(signature) == 0)
            fChange(signature, false);
    for (const std::string& signature : now)
        if (fServed.count(signature) == 0)
            fChange(signature, true);
    fServed.swap(now);
}

} // namespace kivel::relay::nodes
