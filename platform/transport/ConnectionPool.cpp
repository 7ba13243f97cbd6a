#include "ConnectionPool.h"

#include <mutex>
#include <unordered_map>
#include <vector>

namespace kivel::platform {

namespace {

// More idle connections than this to one team are closed rather than kept.
constexpr size_t kMaxIdlePerTeam = 16;

struct Pool {
    std::mutex mutex;
    std::unordered_map<team_id, std::vector<std::shared_ptr<Connection>>> idle;
};

Pool& ThePool()
{
    static Pool* pool = new Pool; // outlives static teardown, like the threads that use it
    return *pool;
}

} // namespace

status_t AcquirePooledConnection(team_id team, std::shared_ptr<Connection>* out, bool* reused,
                                 bigtime_t deadline)
{
    Pool& pool = ThePool();
    {
        std::lock_guard lock(pool.mutex);
        auto found = pool.idle.find(team);
        while (found != pool.idle.end() && !found->second.empty()) {
            std::shared_ptr<Connection> connection = std::move(found->second.back());
            found->second.pop_back();
            if (!connection->Broken()) {
                *out = std::move(connection);
                *reused = true;
                return B_OK;
            }
        }
    }
    *reused = false;
    return ConnectToTeam(team, Connection::Use::kPooled, out, deadline);
}

void ReleasePooledConnection(std::shared_ptr<Connection> connection)
{
    if (!connection || connection->Broken())
        return;
    connection->ReleaseTakenFrame(); // an idle connection keeps no large reply's buffer
    Pool& pool = ThePool();
    std::lock_guard lock(pool.mutex);
    auto& idle = pool.idle[connection->PeerTeam()];
    for (const auto& kept : idle) {
        if (kept == connection)
            return; // already given back
    }
    if (idle.size() < kMaxIdlePerTeam)
        idle.push_back(std::move(connection));
}

} // namespace kivel::platform
