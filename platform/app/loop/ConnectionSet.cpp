/*
 * Keeps one entry for each connection a loop reads, and keeps the poller's watch in step with the
 * flags in that entry. Add puts an entry in, the setters, Stall and Resume flip a flag and let
 * ApplyInterest work out the new event mask, and Remove or Close hand entries back to the caller.
 * fMutex guards the maps and those flags, while a few atomics spare the loop the lock. ExpectReply
 * must come before the request goes out, so that TakeWaiter finds the waiter.
 */
#include "loop/ConnectionSet.h"

#include <algorithm>

#include "Message.h"

namespace kivel::platform {

status_t ConnectionSet::Add(std::shared_ptr<Connection> connection, AcceptedSlot slot)
{
    // Made before the lock is taken, so that a connection refused by a closed set is let go of
    // after the mutex.
    auto entry = std::make_shared<Entry>();
    entry->connection = std::move(connection);
    entry->slot = std::move(slot);
    std::lock_guard lock(fMutex);
    if (fClosed)
        return B_BAD_PORT_ID;
    fEntries[entry->connection.get()] = entry;
    fVersion.fetch_add(1, std::memory_order_acq_rel);
    // Must precede ApplyInterest: once the descriptor is watched an event may come, and FromEvent
    // ignores an entry whose `added` is still false.
    entry->added.store(true, std::memory_order_release);
    ApplyInterest(*entry);
    return B_OK;
}

std::shared_ptr<Connection> ConnectionSet::Outgoing(team_id team, uint64 instance)
{
    std::lock_guard lock(fMutex);
    auto found = fOutgoing.find(team);
    if (found == fOutgoing.end() || found->second->Broken() || found->second->PeerInstance() != instance)
        return nullptr;
    return found->second;
}

void ConnectionSet::SetOutgoing(team_id team, const std::shared_ptr<Connection>& connection)
{
    std::shared_ptr<Connection> replaced; // let go of after the lock (see the header)
    std::lock_guard lock(fMutex);
    // A connection has to be added before it can be remembered here, and one removed in the
    // meantime is not brought back.
    if (fClosed || fEntries.count(connection.get()) == 0)
        return;
    std::shared_ptr<Connection>& slot = fOutgoing[team];
    replaced = std::move(slot);
    slot = connection;
}

std::shared_ptr<ConnectionSet::Entry> ConnectionSet::Find(Connection* connection)
{
    std::lock_guard lock(fMutex);
    auto found = fEntries.find(connection);
    return found == fEntries.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<ConnectionSet::Entry>> ConnectionSet::Entries()
{
    std::lock_guard lock(fMutex);
    std::vector<std::shared_ptr<Entry>> entries;
    entries.reserve(fEntries.size());
    for (const auto& [connection, entry] : fEntries)
        entries.push_back(entry);
    return entries;
}

std::shared_ptr<ConnectionSet::Entry> ConnectionSet::FromEvent(void* tag)
{
    Entry* entry = static_cast<Entry*>(tag);
    if (!entry->added.load(std::memory_order_acquire))
        return nullptr;
    return entry->shared_from_this();
}

std::shared_ptr<ConnectionSet::Entry> ConnectionSet::Remove(Connection* connection)
{
    std::lock_guard lock(fMutex);
    auto found = fEntries.find(connection);
    if (found == fEntries.end())
        return nullptr;
    std::shared_ptr<Entry> entry = std::move(found->second);
    fEntries.erase(found);
    if (entry->writable)
        fAwaitingRoom.fetch_sub(1, std::memory_order_release);
    fVersion.fetch_add(1, std::memory_order_acq_rel);
    // A newer connection to the same team may have taken this place since, and it must stay; hence
    // the comparison by address.
    auto outgoing = fOutgoing.find(connection->PeerTeam());
    if (outgoing != fOutgoing.end() && outgoing->second.get() == connection)
        fOutgoing.erase(outgoing);
    fStalled.erase(std::remove(fStalled.begin(), fStalled.end(), entry), fStalled.end());
    if (entry->watched)
        fPoller.Unwatch(connection->Fd());
    entry->watched = false;
    entry->added.store(false, std::memory_order_release);
    return entry;
}

std::vector<std::shared_ptr<ConnectionSet::Entry>> ConnectionSet::Close()
{
    std::vector<std::shared_ptr<Entry>> entries;
    std::lock_guard lock(fMutex);
    fClosed = true;
    for (auto& [raw, entry] : fEntries) {
        if (entry->watched)
            fPoller.Unwatch(raw->Fd());
        entry->watched = false;
        // The list returned takes over the entries, so clearing the maps below destroys none of
        // their connections under the mutex.
        entries.push_back(std::move(entry));
    }
    fEntries.clear();
    fAwaitingRoom.store(0, std::memory_order_release);
    fVersion.fetch_add(1, std::memory_order_acq_rel);
    fOutgoing.clear();
    fStalled.clear();
    return entries;
}

void ConnectionSet::SetWritable(Connection* connection, bool writable)
{
    std::lock_guard lock(fMutex);
    auto found = fEntries.find(connection);
    // A repeated value ends here, so an entry counts at most once in fAwaitingRoom: calls with
    // true, true, false leave it adding 1, 1, 0.
    if (found == fEntries.end() || found->second->writable == writable)
        return;
    found->second->writable = writable;
    fAwaitingRoom.fetch_add(writable ? 1 : -1, std::memory_order_release);
    ApplyInterest(*found->second);
}

void ConnectionSet::SetReadable(Connection* connection, bool readable)
{
    std::lock_guard lock(fMutex);
    auto found = fEntries.find(connection);
    if (found == fEntries.end() || found->second->waitingForBudget == !readable)
        return;
    // Kept apart from `stalled`: a connection held back for both reasons is read again only after
    // SetReadable(true) and Resume have both come.
    found->second->waitingForBudget = !readable;
    ApplyInterest(*found->second);
}

void ConnectionSet::Stall(Entry& entry)
{
    std::lock_guard lock(fMutex);
    if (entry.stalled || fEntries.count(entry.connection.get()) == 0)
        return;
    entry.stalled = true;
    fStalled.push_back(fEntries[entry.connection.get()]);
    ApplyInterest(entry);
}

void ConnectionSet::Resume(Entry& entry)
{
    std::lock_guard lock(fMutex);
    if (!entry.stalled)
        return;
    entry.stalled = false;
    fStalled.erase(std::remove_if(fStalled.begin(), fStalled.end(),
                                  [&](const auto& stalled) { return stalled.get() == &entry; }),
                   fStalled.end());
    // An entry removed while stalled still gets its flag cleared, but must not be put back into
    // the poller.
    if (fEntries.count(entry.connection.get()) > 0)
        ApplyInterest(entry);
}

std::vector<std::shared_ptr<ConnectionSet::Entry>> ConnectionSet::Stalled()
{
    std::lock_guard lock(fMutex);
    // A copy, so that the loop can call Resume, which shortens fStalled, while it walks the list.
    return fStalled;
}

bigtime_t ConnectionSet::StalledMidFrame(bigtime_t now, std::vector<std::shared_ptr<Entry>>* stalled)
{
    bigtime_t next = B_INFINITE_TIMEOUT;
    bigtime_t limit = MidFrameLimit();
    std::lock_guard lock(fMutex);
    for (const auto& [raw, entry] : fEntries) {
        bigtime_t since = raw->MidFrameSince();
        if (since == 0 || entry->stalled)
            continue; // a stalled one is not read: its peer is not the slow one
        // An entry still within the limit proposes a time one past it, counted from the later of
        // the frame's start and the last resume: 1000 and 5000 with a limit of 30000 give 35001.
        // The earliest proposal is returned.
        if (raw->StalledMidFrame(now, entry->resumedAt))
            stalled->push_back(entry);
        else
            next = std::min(next, std::max(since, entry->resumedAt) + limit + 1);
    }
    return next;
}

void ConnectionSet::ApplyInterest(Entry& entry)
{
    bool reading = !entry.stalled && !entry.waitingForBudget;
    Connection* connection = entry.connection.get();
    // Through a ring, the socket is always writable: room is rung at it, as input.
    uint32_t writing = connection->UsesRing() ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
    // For a stalled entry with output pending this gives EPOLLOUT on a plain socket, but EPOLLIN |
    // EPOLLRDHUP with a ring, whose socket stays watched for input.
    uint32_t events = (reading ? static_cast<uint32_t>(EPOLLIN | EPOLLRDHUP) : 0u)
                      | (entry.writable ? writing : 0u);
    // epoll reports errors and hang-ups even for an empty mask, so a connection with nothing to
    // wait for is unwatched, not changed to zero.
    if (events == 0) {
        if (entry.watched)
            fPoller.Unwatch(connection->Fd());
        entry.watched = false;
    } else if (!entry.watched) {
        entry.watched = fPoller.Watch(connection->Fd(), &entry, events) == B_OK;
    } else {
        fPoller.Change(connection->Fd(), &entry, events);
    }
}

status_t ConnectionSet::ExpectReply(Connection* connection, uint64 serial,
                                    std::shared_ptr<ReplyWaiter> waiter)
{
    std::lock_guard lock(fMutex);
    auto found = fEntries.find(connection);
    if (found == fEntries.end() || connection->Broken())
        return B_BAD_PORT_ID;
    // Only a new serial raises the count; a second waiter for the same serial replaces the first,
    // so `waiting` keeps matching the size of `waiters`.
    if (found->second->waiters.insert_or_assign(serial, std::move(waiter)).second)
        found->second->waiting.fetch_add(1, std::memory_order_release);
    return B_OK;
}

void ConnectionSet::ForgetReply(Connection* connection, uint64 serial)
{
    std::lock_guard lock(fMutex);
    auto found = fEntries.find(connection);
    if (found != fEntries.end() && found->second->waiters.erase(serial) > 0)
        found->second->waiting.fetch_sub(1, std::memory_order_release);
}

std::shared_ptr<ReplyWaiter> ConnectionSet::TakeWaiter(Entry& entry, uint64 serial)
{
    // Called by the loop for each answer it reads. A thread registers its waiter before its
    // request goes out, so one that waits for this answer is counted already.
    if (entry.waiting.load(std::memory_order_acquire) == 0)
        return nullptr;
    std::lock_guard lock(fMutex);
    auto waiter = entry.waiters.find(serial);
    // A nonzero count promises no match: the waiters may want other serials, or ForgetReply may
    // have run before the lock was taken.
    if (waiter == entry.waiters.end())
        return nullptr;
    std::shared_ptr<ReplyWaiter> taken = std::move(waiter->second);
    entry.waiters.erase(waiter);
    entry.waiting.fetch_sub(1, std::memory_order_release);
    return taken;
}

} // namespace kivel::platform
