#include "ConnectionPool.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace kivel::platform {

namespace {

// More idle connections than this to one team are closed rather than kept.
constexpr size_t kMaxIdlePerTeam = 16;

struct Pool {
    std::mutex mutex;
    // By team and process instance: a connection to an earlier process of a team is never
    // handed to a send aimed at a later one, nor the other way round.
    std::map<std::pair<team_id, uint64>, std::vector<std::shared_ptr<Connection>>> idle;
};

Pool& ThePool()
{
    static Pool* pool = new Pool; // outlives static teardown, like the threads that use it
    return *pool;
}

// The connection this thread gave back last, kept by the thread itself: a thread that sends to
// one team again and again takes it back without the pool's lock.
thread_local std::shared_ptr<Connection> tLastReleased;

} // namespace

status_t AcquirePooledConnection(team_id team, uint64 instance, std::shared_ptr<Connection>* out,
                                 bool* reused, bigtime_t deadline)
{
    if (tLastReleased && tLastReleased->PeerTeam() == team && tLastReleased->PeerInstance() == instance) {
        std::shared_ptr<Connection> connection = std::move(tLastReleased);
        if (!connection->Broken()) {
            *out = std::move(connection);
            *reused = true;
            return B_OK;
        }
    }
    Pool& pool = ThePool();
    {
        std::lock_guard lock(pool.mutex);
        auto found = pool.idle.find({team, instance});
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
    return ConnectToTeam(team, instance, Connection::Use::kPooled, out, deadline);
}

void ReleasePooledConnection(std::shared_ptr<Connection> connection)
{
    if (!connection || connection->Broken())
        return;
    connection->ReleaseTakenFrame(); // an idle connection keeps no large reply's buffer
    if (tLastReleased == connection)
        return; // already given back
    // The one this thread gave back before goes to the pool, for every thread.
    std::swap(connection, tLastReleased);
    if (!connection || connection->Broken())
        return;
    Pool& pool = ThePool();
    std::lock_guard lock(pool.mutex);
    auto& idle = pool.idle[{connection->PeerTeam(), connection->PeerInstance()}];
    for (const auto& kept : idle) {
        if (kept == connection)
            return; // already given back
    }
    if (idle.size() < kMaxIdlePerTeam)
        idle.push_back(std::move(connection));
}

} // namespace kivel::platform
