// Which signatures this daemon takes other nodes' requests for: those of the applications that
// run under it (its roster) and those it can start (--launch). The set follows the roster's and
// the launch folders' changes as inotify tells them, not a poll: a registration made, removed,
// or its process's descriptor closed (a process that ends however it ends closes its
// registration, which it holds open for writing), a program added, changed or taken away. A
// burst of changes is read once. Each signature that comes or goes is told to `change`, on the
// watcher's thread (on the starting thread for the first set).
//
// Thread-safe: Recheck from any thread; Start and Stop on one.
#ifndef KIVEL_DAEMON_NODES_SERVED_SIGNATURES_H
#define KIVEL_DAEMON_NODES_SERVED_SIGNATURES_H

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "Sys.h"

namespace kivel::relay::nodes {

class ServedSignatures {
public:
    // The signatures served now, each folded to lower case (as they compare).
    using Lister = std::function<std::set<std::string>()>;
    using Change = std::function<void(const std::string& signature, bool served)>;

    // `folders`: the roster's directory and the launch folders, watched.
    ServedSignatures(std::vector<std::string> folders, Lister lister, Change change,
                     std::shared_ptr<spdlog::logger> log);
    ~ServedSignatures(); // Stop()
    ServedSignatures(const ServedSignatures&) = delete;
    ServedSignatures& operator=(const ServedSignatures&) = delete;

    // Tells the first set and starts watching; false with `problem` when it cannot watch.
    bool Start(std::string* problem);
    // Reads the set again soon: something suggests it changed without a word from inotify (a
    // request came for a signature that no longer runs here).
    void Recheck();
    // Ends the watching; `change` is not called any more afterwards.
    void Stop();
    std::set<std::string> Current();
    // Counts the readings of the roster and the launch folders that inotify asked for (or
    // Recheck): a signature found not running stays so while this count stays the same.
    uint64 Readings() const { return fReadings.load(std::memory_order_acquire); }

private:
    void Run();
    void Apply();

    std::vector<std::string> fFolders;
    Lister fLister;
    Change fChange;
    std::shared_ptr<spdlog::logger> fLog;
    platform::sys::UniqueFd fInotify;
    platform::sys::UniqueFd fWake; // an eventfd: Recheck, Stop
    std::thread fThread;
    bool fStopping = false; // under fMutex
    std::mutex fMutex;
    std::set<std::string> fServed;
    std::atomic<uint64> fReadings{0};
};

} // namespace kivel::relay::nodes

#endif
