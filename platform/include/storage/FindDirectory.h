// find_directory: where the platform keeps a directory that programs look for by its role
// rather than by its path. The stand-in knows one such directory: the root of the boot volume
// (see Volume.h for where that is, and how a process chooses it).
#ifndef KIVEL_PLATFORM_FIND_DIRECTORY_H
#define KIVEL_PLATFORM_FIND_DIRECTORY_H

#include "Errors.h"
#include "SupportDefs.h"

class BPath;
class BVolume;

typedef enum {
    B_BEOS_BOOT_DIRECTORY = 1003, // the root of the boot volume
} directory_which;

// Sets `path` to the directory `which` names, whether or not it exists yet; with `createIt`,
// the directory (and the ones on its way, mode 0700) is made when missing. Where it exists,
// the path is resolved as the volume's own entries are, so paths under it compare equal to
// those a query returns. `volume`, when given, must be the boot volume (the only one that holds
// these directories). B_BAD_VALUE for a null path, an unknown `which` or another volume;
// B_NOT_A_DIRECTORY when the place is taken by a file; `path` is untouched on failure. Any
// thread may call it.
status_t find_directory(directory_which which, BPath* path, bool createIt = false,
                        BVolume* volume = NULL);

#endif
