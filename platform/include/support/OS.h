// The clock and the few kernel services the kits expose.
#ifndef KIVEL_PLATFORM_OS_H
#define KIVEL_PLATFORM_OS_H

#include "SupportDefs.h"

// No time limit: the largest bigtime_t.
#define B_INFINITE_TIMEOUT ((bigtime_t)0x7FFFFFFFFFFFFFFFLL)

#define B_OS_NAME_LENGTH 32
#define B_FILE_NAME_LENGTH 256
#define B_PATH_NAME_LENGTH 1024
#define B_ATTR_NAME_LENGTH 256
#define B_MIME_TYPE_LENGTH 256

// Microseconds of a monotonic clock; its origin is the machine's boot. Safe from any thread.
bigtime_t system_time();

// Sleeps the calling thread for at least `microseconds`; returns B_INTERRUPTED when a signal cut it short.
status_t snooze(bigtime_t microseconds);

// The calling thread's id and the calling process's id.
thread_id find_thread(const char* name);
team_id current_team();

#endif
