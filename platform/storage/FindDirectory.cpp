/*
 * Answers for a single directory, the root of the boot volume, checking the arguments first, then
 * creating on request, then looking the place up.
 */
#include "FindDirectory.h"

#include <string>

#include "BootVolume.h"
#include "Path.h"
#include "Volume.h"
#include "VolumeRoster.h"

namespace storage = kivel::platform::storage;

status_t find_directory(directory_which which, BPath* path, bool createIt, BVolume* volume)
{
    if (path == nullptr || which != B_BEOS_BOOT_DIRECTORY)
        return B_BAD_VALUE;
    // A volume passed in must be the boot volume. This is tested before anything is made, so a
    // wrong volume creates no directory.
    if (volume != nullptr) {
        BVolume boot;
        if (volume->InitCheck() != B_OK || BVolumeRoster().GetBootVolume(&boot) != B_OK
            || *volume != boot)
            return B_BAD_VALUE;
    }
    if (createIt) {
        if (status_t status = storage::MakeBootVolume(); status != B_OK)
            return status;
    }
    std::string root;
    dev_t device;
    status_t status = storage::FindBootVolume(root, device);
    // Where the volume would be, for a program that makes it or says it is missing.
    if (status == B_ENTRY_NOT_FOUND)
        root = storage::BootVolumeSetting();
    else if (status != B_OK)
        return status;
    // The setting may be relative, and SetTo makes it absolute. Using a local path means that a
    // failure here leaves the caller's path alone.
    BPath found;
    if (status = found.SetTo(root.c_str()); status != B_OK)
        return status;
    *path = found;
    return B_OK;
}
