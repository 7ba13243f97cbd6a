/*
 * Wraps Linux clock, sleep and id calls in the platform's types, with times in microseconds.
 */
#include "OS.h"

#include <cerrno>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

#include "Errors.h"

bigtime_t system_time()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Monotonic time does not jump when the wall clock is set, so deadlines can rest on it.
    return static_cast<bigtime_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

status_t snooze(bigtime_t microseconds)
{
    if (microseconds <= 0)
        return B_OK;
    // 1500000 splits into 1 s and 500000000 ns; nanosleep rejects a nanosecond part of a full
    // second.
    timespec span{static_cast<time_t>(microseconds / 1000000),
                  static_cast<long>((microseconds % 1000000) * 1000)};
    if (nanosleep(&span, nullptr) != 0)
        return errno == EINTR ? B_INTERRUPTED : B_ERROR;
    return B_OK;
}

thread_id find_thread(const char* name)
{
    // Threads are found by name only for the caller itself, which is all the kits need.
    if (name != nullptr)
        return B_NAME_NOT_FOUND;
    return static_cast<thread_id>(syscall(SYS_gettid));
}

team_id current_team()
{
    return static_cast<team_id>(getpid());
}
