/*
 * Keeps the requests still open in two maps under one mutex: the entries by wire token, and the
 * tokens by handle. Add fills both, and each method that takes an entry removes it from both under
 * one lock, so that of two threads after the same request only one gets it. Entries are moved out
 * and no sink is called here, so the caller answers after the mutex is released.
 */
#include "OpenRequests.h"

#include <algorithm>

namespace kivel::relay::nodes {

void OpenRequests::Add(Entry entry)
{
    std::lock_guard lock(fMutex);
    fTokens[entry.handle] = entry.token;
    WireToken token = entry.token;
    fEntries[token] = std::move(entry);
}

std::optional<OpenRequests::Entry> OpenRequests::Take(const WireToken& token)
{
    std::lock_guard lock(fMutex);
    auto found = fEntries.find(token);
    if (found == fEntries.end())
        return std::nullopt;
    Entry entry = std::move(found->second);
    fEntries.erase(found);
    fTokens.erase(entry.handle);
    return entry;
}

std::optional<OpenRequests::Entry> OpenRequests::TakeHandle(uint64 handle)
{
    std::lock_guard lock(fMutex);
    auto token = fTokens.find(handle);
    if (token == fTokens.end())
        return std::nullopt;
    // Looked up before the erase below, which destroys the token that token->second refers to.
    auto found = fEntries.find(token->second);
    fTokens.erase(token);
    if (found == fEntries.end())
        return std::nullopt;
    Entry entry = std::move(found->second);
    fEntries.erase(found);
    return entry;
}

std::vector<std::string> OpenRequests::Heard(const std::vector<WireToken>& tokens, bigtime_t period, bigtime_t now)
{
    std::vector<std::string> nodes;
    std::lock_guard lock(fMutex);
    for (const WireToken& token : tokens) {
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
        // With a period of 1000000 µs, an entry last heard at 0 stays at 3000000 and is taken at
        // 3000001.
        if (now - entry->second.lastHeard > kSilentPeriods * entry->second.period) {
            fTokens.erase(entry->second.handle);
            silent.emplace_back(entry->second.handle, std::move(entry->second));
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
        // A late entry is only reported and stays open: with a period of 1000000 µs it counts as
        // late past 1500000, well before TakeSilent would take it.
        if (now - entry.lastHeard <= LateAfter(entry.period))
            continue;
        auto [found, inserted] = late.try_emplace(entry.canonical, Lateness{entry.lastHeard, entry.period});
        // The oldest word wins and brings its own period: a node whose late requests were last
        // heard at 100 and 200 is reported since 100.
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
        all.emplace_back(entry.handle, std::move(entry));
    // The loop leaves moved-from entries in the map, which no later call may find.
    fEntries.clear();
    fTokens.clear();
    return all;
}

OpenRequests::Taken OpenRequests::TakeForSubject(const std::string& subject)
{
    Taken matching;
    std::lock_guard lock(fMutex);
    for (auto entry = fEntries.begin(); entry != fEntries.end();) {
        // The whole subject must match. A taken entry still has its `fallback` and `payload`, so
        // the caller can send it there.
        if (entry->second.subject == subject) {
            fTokens.erase(entry->second.handle);
            matching.emplace_back(entry->second.handle, std::move(entry->second));
            entry = fEntries.erase(entry);
        } else {
            ++entry;
        }
    }
    return matching;
}

} // namespace kivel::relay::nodes
