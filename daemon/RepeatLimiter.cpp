/*
 * Keeps one entry per key with the start of its window and the lines held back since; Admit
 * updates it, and TakeHeldBack empties the map under the same mutex.
 */
#include "RepeatLimiter.h"

namespace kivel::relay {

bool RepeatLimiter::Admit(const std::string& key, bigtime_t now, uint64* heldBack)
{
    *heldBack = 0;
    std::lock_guard lock(fMutex);
    auto found = fEntries.find(key);
    if (found == fEntries.end()) {
        if (fEntries.size() >= kMaxKeys) {
            // Keys whose window is over with nothing held back are forgotten without loss.
            std::erase_if(fEntries, [now](const auto& entry) {
                return entry.second.heldBack == 0 && now - entry.second.windowStart >= kRepeatWindow;
            });
            // Still full, so the line goes out with no entry made and the map cannot grow further.
            if (fEntries.size() >= kMaxKeys)
                return true;
        }
        fEntries.emplace(key, Entry{now, 0});
        return true;
    }
    Entry& entry = found->second;
    // With a window begun at 0, lines at 400000 and 999999 are counted; one at 1000000 is admitted
    // with heldBack 2.
    if (now - entry.windowStart < kRepeatWindow) {
        ++entry.heldBack;
        return false;
    }
    *heldBack = entry.heldBack;
    entry = Entry{now, 0};
    return true;
}

std::vector<std::pair<std::string, uint64>> RepeatLimiter::TakeHeldBack()
{
    std::vector<std::pair<std::string, uint64>> held;
    std::lock_guard lock(fMutex);
    for (const auto& [key, entry] : fEntries) {
        if (entry.heldBack > 0)
            held.emplace_back(key, entry.heldBack);
    }
    fEntries.clear();
    return held;
}

} // namespace kivel::relay
