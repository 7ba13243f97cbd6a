#include "loop/Tokens.h"

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>

#include "loop/LooperCore.h"
#include "OS.h"
#include "Sys.h"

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
    std::mutex mutex; // the loopers
    std::atomic<int32> nextToken{1};
    port_id nextPort = 1;
    HandlerShard shards[kHandlerShards];
    std::unordered_map<port_id, std::shared_ptr<LooperCore>> loopers;
};

Tables& TheTables()
{
    static Tables* tables = new Tables; // never destroyed: loopers may outlive static teardown
    return *tables;
}

HandlerShard& ShardFor(int32 token)
{
    return TheTables().shards[static_cast<uint32>(token) % kHandlerShards];
}

} // namespace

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

port_id RegisterLooper(const std::shared_ptr<LooperCore>& core)
{
    Tables& t = TheTables();
    std::lock_guard lock(t.mutex);
    port_id port = t.nextPort++;
    t.loopers[port] = core;
    return port;
}

void UnregisterLooper(port_id port)
{
    std::shared_ptr<LooperCore> gone;
    Tables& t = TheTables();
    std::lock_guard lock(t.mutex);
    auto found = t.loopers.find(port);
    if (found != t.loopers.end()) {
        gone = std::move(found->second); // released after the lock, below
        t.loopers.erase(found);
    }
}

std::shared_ptr<LooperCore> LooperForPort(port_id port)
{
    Tables& t = TheTables();
    std::lock_guard lock(t.mutex);
    auto found = t.loopers.find(port);
    return found == t.loopers.end() ? nullptr : found->second;
}

std::shared_ptr<LooperCore> LooperForThread(thread_id thread)
{
    Tables& t = TheTables();
    std::lock_guard lock(t.mutex);
    for (auto& [port, core] : t.loopers) {
        if (core->Thread() == thread)
            return core;
    }
    return nullptr;
}

thread_id CurrentThread()
{
    thread_local thread_id self = static_cast<thread_id>(syscall(SYS_gettid));
    return self;
}

namespace {

std::atomic<uint64> gInstance{0};
std::atomic<team_id> gTeam{0};

void ForgetInstanceInChild()
{
    gInstance.store(0, std::memory_order_relaxed);
    gTeam.store(0, std::memory_order_relaxed);
}

void WatchForks()
{
    static std::once_flag watchForks;
    std::call_once(watchForks, [] { ::pthread_atfork(nullptr, nullptr, ForgetInstanceInChild); });
}

uint64 DrawInstance()
{
    uint64 drawn = 0;
    while (drawn == 0) {
        if (sys::RandomBytes(&drawn, sizeof drawn) != B_OK) {
            // No random pool (a kernel before getrandom): the clock and the pid still make a
            // number that a later process of this pid is most unlikely to draw again.
            drawn = static_cast<uint64>(system_time()) * 0x9e3779b97f4a7c15ull
                    ^ static_cast<uint64>(::getpid()) << 32;
        }
    }
    return drawn;
}

} // namespace

uint64 ProcessInstance()
{
    uint64 instance = gInstance.load(std::memory_order_acquire);
    if (instance != 0)
        return instance;
    WatchForks();
    uint64 drawn = DrawInstance();
    // Two threads may draw at once; the first one stored is the process's.
    if (gInstance.compare_exchange_strong(instance, drawn, std::memory_order_acq_rel))
        return drawn;
    return instance;
}

team_id ProcessTeam()
{
    team_id team = gTeam.load(std::memory_order_relaxed);
    if (team != 0)
        return team;
    WatchForks();
    team = static_cast<team_id>(::getpid());
    gTeam.store(team, std::memory_order_relaxed);
    return team;
}

} // namespace kivel::platform
