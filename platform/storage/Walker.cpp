#include "Walker.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <system_error>
#include <thread>

#include "PathUtil.h"
#include "Sys.h"

namespace kivel::platform::storage {

namespace {

// The directories still to read, shared by the walk's threads. A thread takes one directory at
// a time and hands back all of its subdirectories at once, so the lock is taken twice per
// directory, not per entry.
class WorkStack {
public:
    explicit WorkStack(std::string root) { fPending.push_back(std::move(root)); }

    // The next directory, or false once every directory is done.
    bool Take(std::string& directory)
    {
        std::unique_lock lock(fMutex);
        fReady.wait(lock, [this] { return !fPending.empty() || fBusy == 0; });
        if (fPending.empty())
            return false;
        directory = std::move(fPending.back());
        fPending.pop_back();
        ++fBusy;
        return true;
    }

    void Finish(std::vector<std::string>& found)
    {
        std::lock_guard lock(fMutex);
        --fBusy;
        for (std::string& directory : found)
            fPending.push_back(std::move(directory));
        found.clear();
        if (!fPending.empty() || fBusy == 0)
            fReady.notify_all();
    }

private:
    std::mutex fMutex;
    std::condition_variable fReady;
    std::vector<std::string> fPending;
    int fBusy = 0;
};

struct WorkerResult {
    std::vector<std::string> matches;
    status_t status = B_OK;
};

// Reads one directory: each entry is matched, each subdirectory kept for later.
status_t ReadDirectory(const std::string& directory, const EntryMatcher& matcher,
                       EntryContext& context, std::vector<std::string>& subdirectories,
                       std::vector<std::string>& matches)
{
    sys::UniqueFd owned;
    if (status_t status = sys::Open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, &owned);
        status != B_OK)
        return status;
    DIR* opened = ::fdopendir(owned.Get());
    if (opened == nullptr)
        return status_from_errno(errno);
    // The listing owns the descriptor from here, and is closed on every way out, a failed
    // allocation included.
    const int fd = owned.Release();
    std::unique_ptr<DIR, int (*)(DIR*)> listing(opened, ::closedir);
    while (const dirent* entry = ::readdir(listing.get())) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        bool isDirectory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            // Some file systems leave the type out of the listing.
            struct stat st;
            isDirectory = sys::FstatAt(fd, name, &st, AT_SYMLINK_NOFOLLOW) == B_OK && S_ISDIR(st.st_mode);
        }
        context.Reset(directory, name);
        if (matcher(context))
            matches.push_back(context.Path());
        if (isDirectory)
            subdirectories.push_back(JoinPath(directory, name));
    }
    return B_OK;
}

void Work(WorkStack& work, const EntryMatcher& matcher, WorkerResult& result)
{
    EntryContext context;
    std::vector<std::string> subdirectories;
    std::string directory;
    while (work.Take(directory)) {
        try {
            ReadDirectory(directory, matcher, context, subdirectories, result.matches);
        } catch (const std::bad_alloc&) {
            // Worker threads must not end the process; the walk reports it instead.
            result.status = B_NO_MEMORY;
            subdirectories.clear();
        }
        work.Finish(subdirectories);
    }
}

} // namespace

unsigned DefaultWalkThreads()
{
    // The processors this process may run on, not all the machine has: under taskset or a
    // container's CPU set, more threads than those only take turns.
    cpu_set_t allowed;
    unsigned available = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0
                             ? static_cast<unsigned>(CPU_COUNT(&allowed))
                             : std::thread::hardware_concurrency();
    return std::clamp(available, 1u, kMaxWalkThreads);
}

status_t WalkTree(const std::string& root, unsigned threads, const EntryMatcher& matcher,
                  std::vector<std::string>& matches)
{
    // The root is checked here so that a missing or unreadable volume is an error, not an
    // empty result.
    {
        sys::UniqueFd fd;
        if (status_t status = sys::Open(root.c_str(), O_RDONLY | O_DIRECTORY, &fd); status != B_OK)
            return status;
    }

    threads = std::clamp(threads, 1u, kMaxWalkThreads);
    WorkStack work(root);
    std::vector<WorkerResult> results(threads);
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) {
        try {
            helpers.emplace_back(Work, std::ref(work), std::cref(matcher), std::ref(results[i]));
        } catch (const std::system_error&) {
            break; // fewer threads only make the walk slower
        }
    }
    Work(work, matcher, results[0]);
    for (std::thread& helper : helpers)
        helper.join();

    std::vector<std::string> all;
    for (WorkerResult& result : results) {
        if (result.status != B_OK)
            return result.status;
        for (std::string& path : result.matches)
            all.push_back(std::move(path));
    }
    std::sort(all.begin(), all.end(),
              [](const std::string& a, const std::string& b) { return WalkOrderLess(a, b); });
    matches = std::move(all);
    return B_OK;
}

} // namespace kivel::platform::storage
