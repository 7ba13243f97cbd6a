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

void OpenRequests::Heard(const std::vector<uint64>& tokens, bigtime_t silence, bigtime_t now)
{
    std::lock_guard lock(fMutex);
    for (uint64 token : tokens) {
        if (auto found = fEntries.find(token); found != fEntries.end()) {
            found->second.lastHeard = now;
            found->second.silence = std::max(found->second.silence, silence);
        }
    }
}

OpenRequests::Taken OpenRequests::TakeSilent(bigtime_t now)
{
    Taken silent;
    std::lock_guard lock(fMutex);
    for (auto entry = fEntries.begin(); entry != fEntries.end();) {
        if (now - entry->second.lastHeard > entry->second.silence) {
            silent.emplace_back(entry->first, std::move(entry->second));
            entry = fEntries.erase(entry);
        } else {
            ++entry;
        }
    }
    return silent;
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
