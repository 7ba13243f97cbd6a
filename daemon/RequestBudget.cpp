/*
 * Reserves room for a request in four counters: requests and bytes for its server, and the same
 * pair for the whole daemon. Take claims them one after another, undoing the earlier claims when a
 * later one fails, and the Charge it returns subtracts all four on release. ServerUsage supplies
 * the counters that requests to one server share.
 */
#include "RequestBudget.h"

#include <algorithm>

#include "RelayProtocol.h"

namespace kivel::relay {

namespace {

// Adds `amount` to `counter` unless that passes `cap`; never over it, even for a moment.
bool TryAdd(std::atomic<size_t>& counter, size_t amount, size_t cap)
{
    size_t current = counter.load(std::memory_order_relaxed);
    do {
        // Subtracting from the cap avoids a sum that could wrap: with cap 10 and amount 4, a
        // current of 6 passes and 7 is refused. A failed exchange reloads current, so this is
        // checked again.
        if (amount > cap || current > cap - amount)
            return false;
    } while (!counter.compare_exchange_weak(current, current + amount, std::memory_order_relaxed));
    return true;
}

void Subtract(std::atomic<size_t>& counter, size_t amount)
{
    counter.fetch_sub(amount, std::memory_order_relaxed);
}

std::string MiB(size_t bytes)
{
    return std::to_string(bytes / (1024 * 1024)) + " MiB";
}

} // namespace

RequestBudget::Charge::Charge(Charge&& other) noexcept
    : fAll(other.fAll), fServer(std::move(other.fServer)), fBytes(other.fBytes)
{
    // A null fAll marks a charge as empty, so the destructor of the moved-from one subtracts
    // nothing.
    other.fAll = nullptr;
}

RequestBudget::Charge& RequestBudget::Charge::operator=(Charge&& other) noexcept
{
    if (this != &other) {
        Release();
        fAll = other.fAll;
        fServer = std::move(other.fServer);
        fBytes = other.fBytes;
        other.fAll = nullptr;
    }
    return *this;
}

void RequestBudget::Charge::Release()
{
    if (fAll == nullptr)
        return;
    Subtract(fServer->requests, 1);
    Subtract(fServer->bytes, fBytes);
    Subtract(fAll->requests, 1);
    Subtract(fAll->bytes, fBytes);
    fAll = nullptr;
    fServer.reset();
}

std::shared_ptr<RequestBudget::Usage> RequestBudget::ServerUsage(const std::string& signature)
{
    std::lock_guard lock(fMutex);
    // A new slot and one whose usage has expired both fail to lock, and both get fresh counters.
    std::weak_ptr<Usage>& slot = fServers[signature];
    if (std::shared_ptr<Usage> usage = slot.lock())
        return usage;
    auto usage = std::make_shared<Usage>();
    slot = usage;
    // The threshold follows the survivors, so sweeps stay rare: 100 left means the next at 200.
    // The slot just filled survives, as usage still holds it.
    if (fServers.size() >= fSweepAt) {
        std::erase_if(fServers, [](const auto& entry) { return entry.second.expired(); });
        fSweepAt = std::max<size_t>(64, 2 * fServers.size());
    }
    return usage;
}

RequestBudget::Charge RequestBudget::Take(const std::shared_ptr<Usage>& server, size_t bytes,
                                          std::string* refusal)
{
    Charge charge;
    if (!TryAdd(server->requests, 1, kMaxOpenRequestsPerServer)) {
        *refusal = std::to_string(kMaxOpenRequestsPerServer) + " requests wait for it already";
        return charge;
    }
    if (!TryAdd(server->bytes, bytes, kMaxOpenBytesPerServer)) {
        Subtract(server->requests, 1);
        *refusal = "the requests waiting for it hold " + MiB(kMaxOpenBytesPerServer) + " already";
        return charge;
    }
    if (!TryAdd(fAll.requests, 1, kMaxOpenRequests)) {
        Subtract(server->requests, 1);
        Subtract(server->bytes, bytes);
        *refusal = "the relay daemon has " + std::to_string(kMaxOpenRequests) + " requests open already";
        return charge;
    }
    if (!TryAdd(fAll.bytes, bytes, kMaxOpenBytes)) {
        Subtract(server->requests, 1);
        Subtract(server->bytes, bytes);
        Subtract(fAll.requests, 1);
        *refusal = "the requests open in the relay daemon hold " + MiB(kMaxOpenBytes) + " already";
        return charge;
    }
    charge.fAll = &fAll;
    charge.fServer = server;
    charge.fBytes = bytes;
    return charge;
}

} // namespace kivel::relay
