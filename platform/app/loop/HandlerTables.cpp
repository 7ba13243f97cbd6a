#include "loop/HandlerTables.h"

#include <atomic>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>

#include "Handler.h"

namespace kivel::platform {

namespace {

// Handlers by token, in shards each with a lock of its own: loopers that make and look up
// handlers at once (one per request, in a relay) seldom meet on one lock.
constexpr size_t kHandlerShards = 16;

struct HandlerShard {
    std::mutex mutex;
    std::unordered_map<int32, BHandler*> handlers;
};

struct Tables {
    std::atomic<int32> nextToken{1};
    HandlerShard shards[kHandlerShards];
};

Tables& TheTables()
{
    static Tables* tables = new Tables; // never destroyed: handlers may outlive static teardown
    return *tables;
}

HandlerShard& ShardFor(int32 token)
{
    return TheTables().shards[static_cast<uint32>(token) % kHandlerShards];
}

} // namespace

int32 HandlerTables::TokenOf(const BHandler& handler)
{
    return handler.fToken;
}

int32 RegisterHandler(BHandler* handler)
{
    int32 token = TheTables().nextToken.fetch_add(1, std::memory_order_relaxed);
    HandlerShard& shard = ShardFor(token);
    std::lock_guard lock(shard.mutex);
    shard.handlers[token] = handler;
    return token;
}

void UnregisterHandler(int32 token)
{
    HandlerShard& shard = ShardFor(token);
    std::lock_guard lock(shard.mutex);
    shard.handlers.erase(token);
}

BHandler* HandlerForToken(int32 token)
{
    HandlerShard& shard = ShardFor(token);
    std::lock_guard lock(shard.mutex);
    auto found = shard.handlers.find(token);
    return found == shard.handlers.end() ? nullptr : found->second;
}

thread_id CurrentThread()
{
    thread_local thread_id self = static_cast<thread_id>(syscall(SYS_gettid));
    return self;
}

} // namespace kivel::platform
