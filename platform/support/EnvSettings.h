// Tuning knobs of the stand-in, read once from the environment by whoever uses them. The
// system itself reads no configuration; these exist so that a benchmark or a loaded machine can
// try other values without a rebuild.
#ifndef KIVEL_PLATFORM_SUPPORT_ENV_SETTINGS_H
#define KIVEL_PLATFORM_SUPPORT_ENV_SETTINGS_H

#include "SupportDefs.h"

namespace kivel::platform {

// The variable `name` as a count in [0, max]: `fallback` when it is unset, empty or not a plain
// decimal number (so a typo never turns a knob off), `max` when it is larger. Reads the
// environment at each call: callers keep the value in a static of their own.
int64 SettingCount(const char* name, int64 fallback, int64 max);
// The same, for a count of microseconds.
inline bigtime_t SettingMicros(const char* name, bigtime_t fallback, bigtime_t max)
{
    return SettingCount(name, fallback, max);
}

// The variable `name` as a switch: "0" turns it off, "1" on, anything else leaves `fallback`.
bool SettingFlag(const char* name, bool fallback);

} // namespace kivel::platform

#endif
