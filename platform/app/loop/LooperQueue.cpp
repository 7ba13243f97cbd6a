#include "loop/LooperQueue.h"

#include <algorithm>
#include <chrono>

#include "Message.h"
#include "loop/Poller.h"

namespace kivel::platform {

namespace {

// The longest a condition is waited on at once: a longer deadline is waited for in turns.
constexpr bigtime_t kLongestWait = 3600LL * 1000000;

} // namespace

namespace {

bool SameListener(const std::weak_ptr<RoomListener>& a, const std::weak_ptr<RoomListener>& b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

void Tell(const std::vector<std::weak_ptr<RoomListener>>& listeners)
{
    for (const auto& weak : listeners) {
        if (std::shared_ptr<RoomListener> listener = weak.lock())
            listener->RoomAvailable();
    }
}

} // namespace

LooperQueue::LooperQueue(int32 capacity, Poller& poller)
    : fCapacity(static_cast<size_t>(capacity)), fPoller(poller)
{
}

LooperQueue::~LooperQueue() = default;

status_t LooperQueue::Post(std::unique_ptr<BMessage> message, int32 token, bigtime_t deadline)
{
    std::unique_lock lock(fMutex);
    while (!fClosed && fMessages >= fCapacity) {
        if (deadline == B_INFINITE_TIMEOUT) {
            fSpace.wait(lock);
            continue;
        }
        bigtime_t left = deadline - system_time();
        if (left <= 0) {
            lock.unlock(); // the message dies unlocked: its B_NO_REPLY may be posted here
            return B_WOULD_BLOCK;
        }
        // In turns of at most an hour: the clock's arithmetic overflows a few centuries ahead.
        fSpace.wait_for(lock, std::chrono::microseconds(std::min(left, kLongestWait)));
    }
    if (fClosed) {
        lock.unlock();
        return B_BAD_PORT_ID;
    }
    Append(lock, std::move(message), token);
    return B_OK;
}

status_t LooperQueue::Offer(std::unique_ptr<BMessage>& message, int32 token,
                            const std::weak_ptr<RoomListener>& listener)
{
    std::unique_lock lock(fMutex);
    if (fClosed)
        return B_BAD_PORT_ID;
    if (fMessages >= fCapacity) {
        // Registered under the same lock that Take makes room under: the room cannot come
        // between this refusal and the listener being on the list.
        auto known = std::find_if(fWaitingForRoom.begin(), fWaitingForRoom.end(),
                                  [&](const auto& waiting) { return SameListener(waiting, listener); });
        if (known == fWaitingForRoom.end())
            fWaitingForRoom.push_back(listener);
        return B_WOULD_BLOCK;
    }
    Append(lock, std::move(message), token);
    return B_OK;
}

void LooperQueue::PostLostReplies(const std::vector<LostReply>& lost)
{
    if (lost.empty())
        return;
    std::unique_lock lock(fMutex);
    if (fClosed)
        return;
    if (fLostReplies != nullptr) {
        // Already queued and not yet dispatched: the new notices go out with it.
        fLostReplies->lost.insert(fLostReplies->lost.end(), lost.begin(), lost.end());
        return;
    }
    Item& item = fItems.emplace_back();
    item.kind = Item::Kind::kLostReplies;
    item.lost = lost;
    fLostReplies = &item; // a deque keeps its elements in place as others come and go
    Queued(lock);
}

void LooperQueue::PostQuitSignal()
{
    std::unique_lock lock(fMutex);
    if (fClosed || fQuitQueued)
        return; // the quit already asked for will be dispatched
    fItems.emplace_back().kind = Item::Kind::kQuitSignal;
    fQuitQueued = true;
    Queued(lock);
}

void LooperQueue::Append(std::unique_lock<std::mutex>& lock, std::unique_ptr<BMessage> message, int32 token)
{
    Item& item = fItems.emplace_back();
    item.message = std::move(message);
    item.token = token;
    ++fMessages;
    Queued(lock);
}

void LooperQueue::Queued(std::unique_lock<std::mutex>& lock)
{
    fLength.fetch_add(1, std::memory_order_seq_cst);
    lock.unlock();
    if (fSleeping.load(std::memory_order_seq_cst))
        fPoller.Wake();
}

bool LooperQueue::Take(Item* item)
{
    // A loop that polls looks here every turn: an empty queue costs it no lock. What is being
    // queued meanwhile is seen at the next turn, or by PrepareToSleep before a sleep.
    if (fLength.load(std::memory_order_relaxed) == 0)
        return false;
    std::vector<std::weak_ptr<RoomListener>> listeners;
    {
        std::lock_guard lock(fMutex);
        if (fItems.empty())
            return false;
        *item = std::move(fItems.front());
        fItems.pop_front();
        fLength.fetch_sub(1, std::memory_order_seq_cst);
        switch (item->kind) {
        case Item::Kind::kMessage:
            --fMessages;
            if (!fWaitingForRoom.empty())
                listeners.swap(fWaitingForRoom);
            break;
        case Item::Kind::kLostReplies:
            fLostReplies = nullptr;
            break;
        case Item::Kind::kQuitSignal:
            fQuitQueued = false;
            break;
        }
    }
    if (item->kind == Item::Kind::kMessage)
        fSpace.notify_one();
    Tell(listeners);
    return true;
}

bool LooperQueue::PrepareToSleep()
{
    fSleeping.store(true, std::memory_order_seq_cst);
    if (fLength.load(std::memory_order_seq_cst) > 0) {
        fSleeping.store(false, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void LooperQueue::Close()
{
    std::deque<Item> dropped;
    std::vector<std::weak_ptr<RoomListener>> listeners;
    {
        std::lock_guard lock(fMutex);
        fClosed = true;
        dropped.swap(fItems);
        fMessages = 0;
        fLostReplies = nullptr;
        fQuitQueued = false;
        fLength.store(0, std::memory_order_seq_cst);
        listeners.swap(fWaitingForRoom);
    }
    fSpace.notify_all();
    // Loops holding a message for this queue learn that it is gone, and drop it.
    Tell(listeners);
    dropped.clear(); // each unanswered message answers B_NO_REPLY as it goes, unlocked
}

} // namespace kivel::platform
