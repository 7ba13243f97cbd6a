#include "NodeMailbox.h"

#include <ApplicationServing.h>

#include "WaitPolicy.h"

namespace kivel::relay::nodes {

void NodeMailbox::SetDirect(BLooper* looper, std::function<void()> run)
{
    std::lock_guard lock(fMutex);
    fLooper = looper;
    fRun = std::move(run);
}

bool NodeMailbox::Push(NodeWork&& work)
{
    bool wake;
    BLooper* looper = nullptr;
    std::function<void()> run;
    {
        std::lock_guard lock(fMutex);
        if (fClosed)
            return false;
        fWork.push_back(std::move(work));
        wake = !fWoken;
        fWoken = true;
        // Only a loop that sleeps is spared its wake-up; one that is awake takes the work with
        // what it has, and this thread goes back for the next message.
        if (wake && fLooper != nullptr && platform::WaitPolicy::RunsWorkForLoop(kivel::serving::LooperSleeps(fLooper))) {
            looper = fLooper;
            run = fRun;
            ++fRunning;
        }
    }
    if (wake && (looper == nullptr || !RunDirect(looper, run)))
        Wake();
    return true;
}

bool NodeMailbox::RunDirect(BLooper* looper, const std::function<void()>& run)
{
    // Waiting for the lock would hold up every other message NATS has for this daemon behind
    // one busy loop; and the loop may be closing this mailbox with its lock held.
    // A thread that has the looper already is somewhere in the forwarder's own work, which
    // must not be entered again from inside.
    bool done = false;
    if (looper->LockingThread() != find_thread(nullptr) && looper->LockWithTimeout(0) == B_OK) {
        bool closed;
        {
            std::lock_guard lock(fMutex);
            closed = fClosed;
        }
        // Closed meanwhile: whoever closed it took the work.
        if (!closed)
            run();
        looper->Unlock();
        if (!closed)
            kivel::serving::WorkDoneFor(looper);
        done = true;
    }
    {
        std::lock_guard lock(fMutex);
        --fRunning;
    }
    fRunEnded.notify_all();
    return done;
}

void NodeMailbox::Answered(uint64 token, NodeAnswer answer)
{
    // Its forwarder has answered everything and gone: nobody waits for this any more.
    (void)Push(OutgoingAnswer{token, std::move(answer)});
}

void NodeMailbox::Kick()
{
    {
        std::lock_guard lock(fMutex);
        if (fWork.empty() || fWoken)
            return;
        fWoken = true;
    }
    Wake();
}

void NodeMailbox::Wake()
{
    // Never waits: a full queue is the loop's own backlog, and Kick tries again.
    BMessage wake(kNodeWork);
    if (fWake.SendMessage(&wake, static_cast<BHandler*>(nullptr), 0) != B_OK) {
        std::lock_guard lock(fMutex);
        fWoken = false;
    }
}

std::deque<NodeWork> NodeMailbox::Take()
{
    std::lock_guard lock(fMutex);
    std::deque<NodeWork> work;
    work.swap(fWork);
    fWoken = false;
    return work;
}

std::deque<NodeWork> NodeMailbox::Close()
{
    std::unique_lock lock(fMutex);
    fClosed = true;
    // A run that has the looper runs on this very forwarder, which must wait for it to end
    // before it goes; one that waits for the lock finds the mailbox closed.
    fRunEnded.wait(lock, [this] { return fRunning == 0; });
    std::deque<NodeWork> work;
    work.swap(fWork);
    return work;
}

size_t NodeMailbox::Waiting() const
{
    std::lock_guard lock(fMutex);
    return fWork.size();
}

} // namespace kivel::relay::nodes
