// The kit's own way into the private state of its public classes, so that the query, the
// roster and the nodes can hand each other paths without resolving them again.
#ifndef KIVEL_PLATFORM_STORAGE_ACCESS_H
#define KIVEL_PLATFORM_STORAGE_ACCESS_H

#include <string>
#include <sys/types.h>

#include "Entry.h"
#include "Volume.h"

namespace kivel::platform::storage {

class EntryAccess {
public:
    // The entry's absolute path, or null when it is not set.
    static const char* Path(const BEntry& entry) { return entry.fCStatus == B_OK ? entry.fPath : nullptr; }
    // The same for an entry handed to a SetTo: B_OK with its path, or why there is none.
    static status_t PathOf(const BEntry* entry, const char** path)
    {
        if (entry == nullptr)
            return B_BAD_VALUE;
        *path = Path(*entry);
        if (*path == nullptr)
            return entry->InitCheck() != B_OK ? entry->InitCheck() : B_NO_INIT;
        return B_OK;
    }
    // Sets the entry to an already resolved absolute path.
    static void SetResolved(BEntry& entry, const std::string& path);
};

class VolumeAccess {
public:
    // The volume's root directory, or null when it is not set.
    static const char* Root(const BVolume& volume) { return volume.fCStatus == B_OK ? volume.fRoot : nullptr; }
    static void Set(BVolume& volume, dev_t device, const std::string& root);
};

} // namespace kivel::platform::storage

#endif
