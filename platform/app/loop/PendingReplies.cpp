#include "PendingReplies.h"

namespace kivel::platform {

void PendingReplies::Add(const Connection* connection, uint64 serial, PendingReply pending)
{
    std::lock_guard lock(fMutex);
    fByConnection[connection][serial] = pending;
}

bool PendingReplies::Take(const Connection* connection, uint64 serial)
{
    std::lock_guard lock(fMutex);
    auto found = fByConnection.find(connection);
    if (found == fByConnection.end())
        return false;
    bool taken = found->second.erase(serial) > 0;
    // A connection in use keeps its table for the next request; a broken one's is dropped
    // once empty, as its close may have taken everything before this sender added to it.
    if (found->second.empty() && connection->Broken())
        fByConnection.erase(found);
    return taken;
}

std::unordered_map<uint64, PendingReply> PendingReplies::TakeAll(const Connection* connection)
{
    std::lock_guard lock(fMutex);
    auto found = fByConnection.find(connection);
    if (found == fByConnection.end())
        return {};
    std::unordered_map<uint64, PendingReply> all = std::move(found->second);
    fByConnection.erase(found);
    return all;
}

} // namespace kivel::platform
