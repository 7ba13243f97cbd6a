/*
 * Hands out the numbers by which handlers and loopers are found, and draws the number that tells
 * this process instance from others. Registering, unregistering and looking up share one pair of
 * tables under one mutex, which is held only for the table work itself. The instance number lives
 * apart in an atomic, drawn at first use and cleared in a forked child.
 */
#include "Tokens.h"

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>

#include "LooperCore.h"
#include "OS.h"
#include "Sys.h"

namespace kivel::platform {

namespace {

struct Tables {
    std::mutex mutex;
    // Both counters only move forward: with 1 and 2 given out and 1 unregistered, the next is 3,
    // and looking up 1 finds nothing.
    int32 nextToken = 1;
    port_id nextPort = 1;
    // Plain pointers, which keep no handler alive; an entry in `loopers` does hold a share of its
    // core.
    std::unordered_map<int32, BHandler*> handlers;
    std::unordered_map<port_id, std::shared_ptr<LooperCore>> loopers;
};

Tables& TheTables()
{
    static Tables* tables = new Tables; // never destroyed: loopers may outlive static teardown
    return *tables;
}

} // namespace

int32 RegisterHandler(BHandler* handler)
{
    Tables& t = TheTables();
    std::lock_guard lock(t.mutex);
    int32 token = t.nextToken++;
    t.handlers[token] = handler;
    return token;
}

void UnregisterHandler(int32 token)
{
    Tables& t = TheTables();
    std::lock_guard lock(t.mutex);
    t.handlers.erase(token);
}

BHandler* HandlerForToken(int32 token)
{
    Tables& t = TheTables();
    std::lock_guard lock(t.mutex);
    auto found = t.handlers.find(token);
    return found == t.handlers.end() ? nullptr : found->second;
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
    // Declared before the lock, so destroyed after it: if this is the last share, the core's
    // destructor runs with the mutex free and may use these tables.
    std::shared_ptr<LooperCore> gone;
    Tables& t = TheTables();
    std::lock_guard lock(t.mutex);
    auto found = t.loopers.find(port);
    if (found != t.loopers.end()) {
        gone = std::move(found->second); // released after the lock, below
        t.loopers.erase(found);
    }
}

// The caller gets a share of its own, so the core outlives an UnregisterLooper made meanwhile.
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
    // A scan, since the table is keyed by port. Thread() is called with the mutex held, so it must
    // not come back to these tables.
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

// 0 means not drawn yet, which is why DrawInstance draws again when it gets 0.
std::atomic<uint64> gInstance{0};

void ForgetInstanceInChild()
{
    gInstance.store(0, std::memory_order_relaxed);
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
    static std::once_flag watchForks;
    // Registered before a number is stored, so a child forked afterwards does not keep its
    // parent's.
    std::call_once(watchForks, [] { ::pthread_atfork(nullptr, nullptr, ForgetInstanceInChild); });
    uint64 drawn = DrawInstance();
    // Two threads may draw at once; the first one stored is the process's.
    if (gInstance.compare_exchange_strong(instance, drawn, std::memory_order_acq_rel))
        return drawn;
    // The failed exchange has loaded the other thread's number into `instance`.
    return instance;
}

} // namespace kivel::platform
