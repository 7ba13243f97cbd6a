#include "roster/ProcessIdentity.h"

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

#include "OS.h"
#include "Sys.h"

namespace kivel::platform {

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
