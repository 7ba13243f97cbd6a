#include "Settings.h"

#include <cstdlib>

namespace kivel::platform {

bigtime_t SettingMicros(const char* name, bigtime_t fallback, bigtime_t max)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return fallback;
    bigtime_t parsed = 0;
    for (const char* digit = value; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9')
            return fallback;
        if (parsed <= max)
            parsed = parsed * 10 + (*digit - '0'); // stops growing once past max: no overflow
    }
    return parsed > max ? max : parsed;
}

bigtime_t AdaptiveSpin::Spin()
{
    fProbing = false;
    fSpun = false;
    if (fWindow <= 0)
        return 0;
    if (fSleeping) {
        if (++fSinceProbe < fProbeGap)
            return 0;
        fSinceProbe = 0;
        fProbing = true;
    }
    fSpun = true;
    return fWindow;
}

void AdaptiveSpin::Ended(bigtime_t waited)
{
    bool within = waited <= fWindow || (!fSpun && waited <= 2 * fWindow);
    if (within) {
        fMisses = 0;
        fSleeping = false;
        fProbeGap = kFirstProbeGap;
    } else if (fSleeping) {
        if (fProbing && fProbeGap < kLongestProbeGap)
            fProbeGap *= 2;
    } else if (++fMisses >= kMissesToSleep) {
        fSleeping = true;
        fSinceProbe = 0;
    }
    fProbing = false;
    fSpun = false;
}

} // namespace kivel::platform
