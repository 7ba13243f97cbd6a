// The walk of a volume behind every query: every entry below the root, links never followed.
#ifndef KIVEL_PLATFORM_STORAGE_WALKER_H
#define KIVEL_PLATFORM_STORAGE_WALKER_H

#include <functional>
#include <string>
#include <vector>

#include "Errors.h"
#include "QueryEval.h"

namespace kivel::platform::storage {

// Decides for one entry; called from several threads at once, each with its own context.
using EntryMatcher = std::function<bool(EntryContext&)>;

// The most threads a walk uses; beyond this, the directories of one volume rarely keep more
// busy, and a query should not take over a large machine.
inline constexpr unsigned kMaxWalkThreads = 8;

// Walks the tree below `root` (the root itself is no entry) with up to `threads` threads and
// puts the paths of the matching entries into `matches`, sorted by WalkOrderLess. Directories
// that cannot be read are passed over; only an unreadable root fails the walk.
status_t WalkTree(const std::string& root, unsigned threads, const EntryMatcher& matcher,
                  std::vector<std::string>& matches);

// The number of threads a walk uses on this machine.
unsigned DefaultWalkThreads();

} // namespace kivel::platform::storage

#endif
