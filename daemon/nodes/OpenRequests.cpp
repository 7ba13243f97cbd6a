#include "OpenRequests.h"

#include <algorithm>

namespace kivel::relay::nodes {

void OpenRequests::Add(uint64 token, Entry entry)
{
    std::lock_guard lock(fMutex);
    fEntries.emplace(token, std::move(entry));
}

std::optional<OpenRequests::Entry> OpenRequests::Take(uint64 token)
{
    std::lock_guard lock(fMutex);
    auto found = fEntries.find(token);
    if (found == fEntries.end())
        return std::nullopt;
    Entry entry = std::move(found->second);
    fEntries.erase(found);
    return entry;
}

std::vector<std::string> OpenRequests::Heard(const std::vector<uint64>& tokens, bigtime_t period, bigtime_t now)
{
    std::vector<std::string> nodes;
    std::lock_guard lock(fMutex);
    for (uint64 token : tokens) {
        if (auto found = fEntries.find(token); found != fEntries.end()) {
            Entry& entry = found->second;
            entry.lastHeard = now;
            // The daemon that has it knows its own period best, shorter than ours or not.
            if (period > 0)
                entry.period = period;
            if (std::find(nodes.begin(), nodes.end(), entry.canonical) == nodes.end())
                nodes.push_back(entry.canonical);
        }
    }
    return nodes;
}

OpenRequests::Taken OpenRequests::TakeSilent(bigtime_t now)
{
    Taken silent;
    std::lock_guard lock(fMutex);
    for (auto entry = fEntries.begin(); entry != fEntries.end();) {
        if (now - entry->second.lastHeard > kSilentPeriods * entry->second.period) {
            silent.emplace_back(entry->first, std::move(entry->second));
            entry = fEntries.erase(entry);
        } else {
            ++entry;
        }
    }
    return silent;
}

std::unordered_map<std::string, OpenRequests::Lateness> OpenRequests::Late(bigtime_t now)
{
    std::unordered_map<std::string, Lateness> late;
    std::lock_guard lock(fMutex);
    for (const auto& [token, entry] : fEntries) {
        if (now - entry.lastHeard <= LateAfter(entry.period))
            continue;
        auto [found, inserted] = late.try_emplace(entry.canonical, Lateness{entry.lastHeard, entry.period});
        if (!inserted && entry.lastHeard < found->second.since)
            found->second = {entry.lastHeard, entry.period};
    }
    return late;
}

OpenRequests::Taken OpenRequests::TakeAll()
{
    Taken all;
    std::lock_guard lock(fMutex);
    for (auto& [token, entry] : fEntries)
        all.emplace_back(token, std::move(entry));
    fEntries.clear();
    return all;
}

OpenRequests::Taken OpenRequests::TakeForSubject(const std::string& subject)
{
    Taken matching;
    std::lock_guard lock(fMutex);
    for (auto entry = fEntries.begin(); entry != fEntries.end();) {
        if (entry->second.subject == subject) {
            matching.emplace_back(entry->first, std::move(entry->second));
            entry = fEntries.erase(entry);
        } else {
            ++entry;
        }
    }
    return matching;
}

} // namespace kivel::relay::nodes
