#include "Tokens.h"

#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>

#include "LooperCore.h"

namespace kivel::platform {

namespace {

struct Tables {
    std::mutex mutex;
    int32 nextToken = 1;
    port_id nextPort = 1;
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

} // namespace kivel::platform
