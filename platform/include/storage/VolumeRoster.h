// BVolumeRoster: the list of mounted volumes. The stand-in mounts exactly one, the boot volume
// (see Volume.h). Each roster keeps its own position; one roster is for one thread at a time.
#ifndef KIVEL_PLATFORM_VOLUME_ROSTER_H
#define KIVEL_PLATFORM_VOLUME_ROSTER_H

#include "Errors.h"
#include "SupportDefs.h"

class BVolume;

class BVolumeRoster {
public:
    BVolumeRoster();
    ~BVolumeRoster();

    // The next volume into `volume`; B_BAD_VALUE when there are no more volumes (or for a null
    // argument), and `volume` is left as it was.
    status_t GetNextVolume(BVolume* volume);
    // Starts the list from the first volume again.
    void Rewind();
    // The boot volume into `volume`, or the reason it cannot be had (B_ENTRY_NOT_FOUND when
    // its directory does not exist, B_NOT_A_DIRECTORY, ...), `volume` then untouched.
    status_t GetBootVolume(BVolume* volume);

private:
    BVolumeRoster(const BVolumeRoster&) = delete;
    BVolumeRoster& operator=(const BVolumeRoster&) = delete;

    int32 fPosition;
};

#endif
