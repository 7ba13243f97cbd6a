/*
 * Lists volumes in a single step: GetNextVolume hands out the boot volume through GetBootVolume,
 * and fPosition remembers that until Rewind clears it.
 */
#include "VolumeRoster.h"

#include "BootVolume.h"
#include "StorageAccess.h"
#include "Volume.h"

BVolumeRoster::BVolumeRoster() : fPosition(0) {}

BVolumeRoster::~BVolumeRoster() = default;

status_t BVolumeRoster::GetNextVolume(BVolume* volume)
{
    if (volume == nullptr)
        return B_BAD_VALUE;
    // The boot volume is the only volume; when it cannot be had there are none.
    if (fPosition > 0 || GetBootVolume(volume) != B_OK)
        return B_BAD_VALUE;
    // Counted only on success, so a failed lookup can be tried again without Rewind.
    ++fPosition;
    return B_OK;
}

void BVolumeRoster::Rewind()
{
    fPosition = 0;
}

status_t BVolumeRoster::GetBootVolume(BVolume* volume)
{
    if (volume == nullptr)
        return B_BAD_VALUE;
    std::string root;
    dev_t device;
    if (status_t status = kivel::platform::storage::FindBootVolume(root, device); status != B_OK)
        return status;
    kivel::platform::storage::VolumeAccess::Set(*volume, device, root);
    // Set reports a failed path copy only through the volume's status.
    return volume->InitCheck();
}
