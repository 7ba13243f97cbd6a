#include "FrameBudget.h"

#include <algorithm>
#include <chrono>

#include "OS.h"

namespace kivel::platform {

FrameBudget::FrameBudget(size_t limit) : fLimit(limit) {}

size_t FrameBudget::InUse() const
{
    std::lock_guard lock(fMutex);
    return fInUse;
}

bool FrameBudget::Claim(Claimant* claimant, size_t bytes)
{
    std::lock_guard lock(fMutex);
    // Only when nobody waits: a claim that came later must not take the room an earlier one
    // is waiting for.
    if (fWaiting.empty() && bytes <= fLimit - fInUse) {
        fInUse += bytes;
        fGranted[claimant] = bytes;
        return true;
    }
    fWaiting.push_back({claimant, bytes});
    claimant->BudgetWaiting();
    return false;
}

void FrameBudget::Release(Claimant* claimant)
{
    std::lock_guard lock(fMutex);
    if (auto granted = fGranted.find(claimant); granted != fGranted.end()) {
        fInUse -= granted->second;
        fGranted.erase(granted);
    } else {
        auto waiting = std::find_if(fWaiting.begin(), fWaiting.end(),
                                    [&](const Waiting& item) { return item.claimant == claimant; });
        if (waiting == fWaiting.end())
            return;
        fWaiting.erase(waiting);
    }
    GrantWaitingLocked();
}

void FrameBudget::GrantWaitingLocked()
{
    bool granted = false;
    while (!fWaiting.empty() && fWaiting.front().bytes <= fLimit - fInUse) {
        Waiting next = fWaiting.front();
        fWaiting.pop_front();
        fInUse += next.bytes;
        fGranted[next.claimant] = next.bytes;
        next.claimant->BudgetGranted();
        granted = true;
    }
    if (granted)
        fGrantedCondition.notify_all();
}

status_t FrameBudget::WaitGranted(const Claimant* claimant, bigtime_t deadline)
{
    std::unique_lock lock(fMutex);
    auto waiting = [&] {
        return std::any_of(fWaiting.begin(), fWaiting.end(),
                           [&](const Waiting& item) { return item.claimant == claimant; });
    };
    while (waiting()) {
        if (deadline == B_INFINITE_TIMEOUT) {
            fGrantedCondition.wait(lock);
            continue;
        }
        bigtime_t left = deadline - system_time();
        if (left <= 0)
            return B_TIMED_OUT;
        // In turns of at most an hour: the clock's arithmetic overflows a few centuries ahead.
        fGrantedCondition.wait_for(lock, std::chrono::microseconds(std::min<bigtime_t>(left, 3600LL * 1000000)));
    }
    return B_OK;
}

FrameBudget& ProcessFrameBudget()
{
    // Outlives static teardown: connections held by threads that are still running at exit
    // give their claims back to it.
    static FrameBudget* budget = new FrameBudget(kIncompleteFrameBudget);
    return *budget;
}

} // namespace kivel::platform
