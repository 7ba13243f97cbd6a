/*
 * Keeps, for all links together, the last heartbeat period of each node and the set of nodes taken
 * for silent. A link's ticker reports through Late and then calls Expire, while its reader reports
 * through Announced and Heard, which end a silence. fMutex guards both maps; fAnySilent mirrors
 * whether fSilent has entries, so that the usual case takes no lock.
 */
#include "NodeHearing.h"

#include <cstdio>

#include "OpenRequests.h"

namespace kivel::relay::nodes {

namespace {

// As many nodes as answer, each a few bytes: forgotten all at once past this many.
constexpr size_t kMaxPeriods = 4096;

// Three significant digits: 1500000 gives "1.5 s" and 12345678 gives "12.3 s".
std::string Seconds(bigtime_t micros)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3g s", static_cast<double>(micros) / 1e6);
    return text;
}

} // namespace

bigtime_t NodeHearing::PeriodOf(const std::string& canonicalNode) const
{
    std::lock_guard lock(fMutex);
    auto found = fPeriods.find(canonicalNode);
    return found == fPeriods.end() ? 0 : found->second;
}

void NodeHearing::Announced(const std::string& canonicalNode, bigtime_t period)
{
    {
        std::lock_guard lock(fMutex);
        if (fPeriods.size() >= kMaxPeriods && fPeriods.find(canonicalNode) == fPeriods.end())
            fPeriods.clear();
        fPeriods[canonicalNode] = period;
        // Only ever goes down: periods of 5 s, 2 s and 9 s leave 2 s, even after fPeriods was
        // cleared. 0 stands for none yet.
        bigtime_t shortest = fShortest.load(std::memory_order_relaxed);
        if (shortest == 0 || period < shortest)
            fShortest.store(period, std::memory_order_relaxed);
    }
    // Called after the block above has released fMutex, which Heard locks too: a std::mutex cannot
    // be locked twice by one thread.
    Heard(canonicalNode);
}

bigtime_t NodeHearing::SilentSince(const std::string& canonicalNode) const
{
    if (!AnySilent())
        return 0;
    std::lock_guard lock(fMutex);
    auto found = fSilent.find(canonicalNode);
    return found == fSilent.end() ? 0 : found->second.since;
}

void NodeHearing::Late(const std::string& canonicalNode, bigtime_t since, bigtime_t period, bigtime_t now)
{
    std::lock_guard lock(fMutex);
    // An existing entry keeps its first `since`, and the warning is logged once per silence; later
    // reports refresh lastLate, which puts off Expire.
    auto [found, inserted] = fSilent.try_emplace(canonicalNode, Silence{since, period, now});
    if (!inserted) {
        found->second.lastLate = now;
        found->second.period = period;
        return;
    }
    fAnySilent.store(true, std::memory_order_release);
    fLog->warn("no word from the relay daemon of node \"{}\" for {} (its heartbeat period is {}) while it has "
               "requests of this daemon: it is taken for silent (stopped, or cut off from NATS) until it speaks",
               canonicalNode, Seconds(now - since), Seconds(period));
}

void NodeHearing::Heard(const std::string& canonicalNode)
{
    if (!AnySilent())
        return;
    std::lock_guard lock(fMutex);
    auto found = fSilent.find(canonicalNode);
    // The flag only says that some node is silent, perhaps not this one, and another thread may
    // have ended this silence before the lock was taken.
    if (found == fSilent.end())
        return;
    fLog->info("the relay daemon of node \"{}\" is heard again, after {} of silence", canonicalNode,
               Seconds(system_time() - found->second.since));
    fSilent.erase(found);
    fAnySilent.store(!fSilent.empty(), std::memory_order_release);
}

void NodeHearing::Expire(bigtime_t now)
{
    if (!AnySilent())
        return;
    std::lock_guard lock(fMutex);
    // NodeLink's Tick calls Late before this, so a node still late has a fresh lastLate and stays.
    std::erase_if(fSilent, [&](const auto& node) {
        const Silence& silence = node.second;
        if (now - silence.lastLate <= kSilentPeriods * silence.period)
            return false;
        fLog->info("node \"{}\" is no longer taken for silent: no request of it was late for {}; the next one "
                   "tries it again",
                   node.first, Seconds(now - silence.lastLate));
        return true;
    });
    fAnySilent.store(!fSilent.empty(), std::memory_order_release);
}

} // namespace kivel::relay::nodes
