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
    auto found = fEntries.find(token->second);
    fTokens.erase(token);
    if (found == fEntries.end())
        return std::nullopt;
    Entry entry = std::move(found->second);
    fEntries.erase(found);
    return entry;
}

void OpenRequests::Heard(const std::vector<WireToken>& tokens, bigtime_t silence, bigtime_t now)
{
    std::lock_guard lock(fMutex);
    for (const WireToken& token : tokens) {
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
            fTokens.erase(entry->second.handle);
            silent.emplace_back(entry->second.handle, std::move(entry->second));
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
        all.emplace_back(entry.handle, std::move(entry));
    fEntries.clear();
    fTokens.clear();
    return all;
}

OpenRequests::Taken OpenRequests::TakeForSubject(const std::string& subject)
{
    Taken matching;
    std::lock_guard lock(fMutex);
    for (auto entry = fEntries.begin(); entry != fEntries.end();) {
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
