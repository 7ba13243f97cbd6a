// What the daemon holds for requests it has not answered yet, counted over all its event
// loops: requests and bytes, for each server and in all, each against its cap (see
// RelayProtocol.h). Counted where every loop sees it, because a cap that each loop kept for
// itself would let the daemon hold it once per loop.
//
// Thread-safe. Every open request holds a Charge, which gives its share back when it goes.
#ifndef KIVEL_DAEMON_REQUEST_BUDGET_H
#define KIVEL_DAEMON_REQUEST_BUDGET_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kivel::relay {

class RequestBudget {
public:
    struct Usage {
        std::atomic<size_t> requests{0};
        std::atomic<size_t> bytes{0};
    };

    // One request's share, given back when it is destroyed. Move-only.
    class Charge {
    public:
        Charge() = default;
        Charge(Charge&& other) noexcept;
        Charge& operator=(Charge&& other) noexcept;
        Charge(const Charge&) = delete;
        Charge& operator=(const Charge&) = delete;
        ~Charge() { Release(); }

        explicit operator bool() const { return fAll != nullptr; }

    private:
        friend class RequestBudget;
        void Release();

        Usage* fAll = nullptr; // the budget's own; the budget outlives every charge
        std::shared_ptr<Usage> fServer;
        size_t fBytes = 0;
    };

    RequestBudget() = default;
    RequestBudget(const RequestBudget&) = delete;
    RequestBudget& operator=(const RequestBudget&) = delete;

    // The usage of the server with `signature`, the same for every loop that asks while any
    // of them holds it.
    std::shared_ptr<Usage> ServerUsage(const std::string& signature);

    // A charge for one more request of `bytes` to the server with `server` as its usage; an
    // empty one, with `refusal` saying which cap it would pass, when it does not fit.
    Charge Take(const std::shared_ptr<Usage>& server, size_t bytes, std::string* refusal);

    // What all the loops hold now: requests, and their bytes.
    size_t HeldRequests() const { return fAll.requests.load(std::memory_order_relaxed); }
    size_t HeldBytes() const { return fAll.bytes.load(std::memory_order_relaxed); }

private:
    Usage fAll;
    std::mutex fMutex; // for fServers
    std::unordered_map<std::string, std::weak_ptr<Usage>> fServers;
    size_t fSweepAt = 64; // fServers is swept of servers nobody holds once it has this many
};

} // namespace kivel::relay

#endif
