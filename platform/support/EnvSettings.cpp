/*
 * Turns environment variables into capped counts and on/off switches, with the caller's fallback
 * for text it does not accept.
 */
#include "EnvSettings.h"

#include <cstdlib>
#include <cstring>

namespace kivel::platform {

int64 SettingCount(const char* name, int64 fallback, int64 max)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return fallback;
    int64 parsed = 0;
    for (const char* digit = value; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9')
            return fallback;
        // With max 50, "512" goes 5, 51 and stays there, so 50 is returned; "512x" still reaches
        // the x and gives the fallback.
        if (parsed <= max)
            parsed = parsed * 10 + (*digit - '0'); // stops growing once past max: no overflow
    }
    return parsed > max ? max : parsed;
}

bool SettingFlag(const char* name, bool fallback)
{
    const char* value = std::getenv(name);
    if (value != nullptr && std::strcmp(value, "0") == 0)
        return false;
    if (value != nullptr && std::strcmp(value, "1") == 0)
        return true;
    return fallback;
}

} // namespace kivel::platform
