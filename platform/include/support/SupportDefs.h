// Fixed-width types and the few basic definitions every kit shares.
#ifndef KIVEL_PLATFORM_SUPPORT_DEFS_H
#define KIVEL_PLATFORM_SUPPORT_DEFS_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

typedef int8_t int8;
typedef uint8_t uint8;
typedef int16_t int16;
typedef uint16_t uint16;
typedef int32_t int32;
typedef uint32_t uint32;
typedef int64_t int64;
typedef uint64_t uint64;

typedef int32 status_t;
typedef int64 bigtime_t;
typedef uint32 type_code;
typedef uint32 perform_code;

typedef int32 team_id;   // a process id
typedef int32 thread_id; // a kernel thread id
typedef int32 port_id;   // a looper's port within its team

#ifndef NULL
#define NULL nullptr
#endif

#endif
