#include "NodeMailbox.h"

namespace kivel::relay::nodes {

bool NodeMailbox::Push(NodeWork&& work)
{
    bool wake;
    {
        std::lock_guard lock(fMutex);
        if (fClosed)
            return false;
        fWork.push_back(std::move(work));
        wake = !fWoken;
        fWoken = true;
    }
    if (wake)
        Wake();
    return true;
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
    std::lock_guard lock(fMutex);
    fClosed = true;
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
