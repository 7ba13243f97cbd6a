// BVolume: one mounted volume, named by its device id.
//
// The stand-in knows a single volume, the boot volume: the directory tree named by the
// KIVEL_BOOT_VOLUME environment variable (default ${XDG_DATA_HOME:-$HOME/.local/share}/kivel/boot),
// resolved when the volume object is set. Its attributes are the Linux extended attributes of
// its files, and its queries are answered by walking the tree. A BVolume is a small value that
// may be copied freely; one object must not be used by two threads at once.
#ifndef KIVEL_PLATFORM_VOLUME_H
#define KIVEL_PLATFORM_VOLUME_H

#include <sys/types.h>

#include "Errors.h"
#include "SupportDefs.h"

namespace kivel::platform::storage {
class VolumeAccess;
}

class BVolume {
public:
    BVolume();
    // Sets the object to the volume with this device id; see InitCheck.
    explicit BVolume(dev_t device);
    BVolume(const BVolume& other);
    BVolume& operator=(const BVolume& other);
    ~BVolume();

    // B_OK when the object names a volume; B_NO_INIT when never set; B_BAD_VALUE when no volume
    // has that device id; or the status of resolving the boot volume's directory.
    status_t InitCheck() const;
    status_t SetTo(dev_t device);
    void Unset();

    // The device id; meaningful only when InitCheck() is B_OK.
    dev_t Device() const;
    // The volume's name (the name of its root directory) into `name`, which must hold
    // B_FILE_NAME_LENGTH bytes. B_BAD_VALUE for a null buffer, B_NO_INIT when unset.
    status_t GetName(char* name) const;

    // Whether the volume keeps attributes on its files, and so answers queries about them.
    bool KnowsAttr() const;
    bool KnowsQuery() const;
    bool IsReadOnly() const;

    bool operator==(const BVolume& other) const;
    bool operator!=(const BVolume& other) const { return !(*this == other); }

private:
    friend class kivel::platform::storage::VolumeAccess;

    dev_t fDevice;
    status_t fCStatus;
    char* fRoot; // owned: the absolute path of the root directory, or null
};

#endif
