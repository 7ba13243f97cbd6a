// Tuning knobs of the stand-in, read once from the environment by whoever uses them. The
// system itself reads no configuration; these exist so that a benchmark or a loaded machine can
// try other values without a rebuild.
#ifndef KIVEL_PLATFORM_SUPPORT_SETTINGS_H
#define KIVEL_PLATFORM_SUPPORT_SETTINGS_H

#include "SupportDefs.h"

namespace kivel::platform {

// The variable `name` as a count of microseconds in [0, max]: `fallback` when it is unset, empty
// or not a plain decimal number (so a typo never turns a knob off), `max` when it is larger.
// Reads the environment at each call: callers keep the value in a static of their own.
bigtime_t SettingMicros(const char* name, bigtime_t fallback, bigtime_t max);

// The variable `name` as a switch: "0" turns it off, "1" on, anything else leaves `fallback`.
bool SettingFlag(const char* name, bool fallback);

// Whether the machine has a CPU that no thread ready to run wants: polling on a machine without
// one takes a CPU from the very threads that would answer.
bool CpuToSpare();

// Spinning that earns its CPU. A thread that waits for something that usually comes soon (the
// answer to a request, a busy loop's next message) can poll for it a while instead of going to
// sleep: when it comes within that while, the wake-up a sleep costs (on both sides, and most of
// a short round trip) is saved. When it does not, the polling was CPU thrown away. So a wait
// spins, for at most its window, only while recent waits of the same kind ended within the
// window; after a few spins in a row that ran out, it sleeps at once, until a wait ends within
// the window again. A wait that slept is allowed the time its wake-up took, up to the window
// once more: otherwise a partner that became quick again would never be seen to, since it is
// the sleep that makes each wait long. Now and then (less and less often while they fail) a
// sleeping wait spins all the same, to find answers that became quick. A thread with nothing to
// wait for never spins. One waiting thread at a time uses it.
class AdaptiveSpin {
public:
    explicit AdaptiveSpin(bigtime_t window) : fWindow(window) {}

    bigtime_t Window() const { return fWindow; }
    // How long the wait about to begin may spin: the window, or 0 to sleep at once.
    bigtime_t Spin();
    // The wait ended `waited` microseconds after it began.
    void Ended(bigtime_t waited);
    // Whether waits spin now (tries aside).
    bool Spinning() const { return !fSleeping; }

    // Spins in a row that ran out of their window before waits go to sleep at once.
    static constexpr uint32 kMissesToSleep = 3;
    // Sleeping waits between two tries of a spin, at first and at most.
    static constexpr uint32 kFirstProbeGap = 8;
    static constexpr uint32 kLongestProbeGap = 256;

private:
    bigtime_t fWindow;
    bool fSleeping = false;
    bool fSpun = false; // the wait under way spins first
    bool fProbing = false;
    uint32 fMisses = 0;
    uint32 fSinceProbe = 0;
    uint32 fProbeGap = kFirstProbeGap;
};

} // namespace kivel::platform

#endif
