// Where the boot volume lives: the directory named by KIVEL_BOOT_VOLUME, by default
// ${XDG_DATA_HOME:-$HOME/.local/share}/kivel/boot. Read anew at every call, so a process (a
// test, `kivel query --volume`) may point the kit elsewhere before it asks.
#ifndef KIVEL_PLATFORM_STORAGE_BOOT_VOLUME_H
#define KIVEL_PLATFORM_STORAGE_BOOT_VOLUME_H

#include <string>
#include <sys/types.h>

#include "Errors.h"

namespace kivel::platform::storage {

// The configured path, not yet resolved.
std::string BootVolumeSetting();

// The resolved absolute path of the boot volume's root and its device id; B_ENTRY_NOT_FOUND
// when it does not exist, B_NOT_A_DIRECTORY when it is no directory.
status_t FindBootVolume(std::string& root, dev_t& device);

// Makes the boot volume's directory, and the directories on its way, where they are missing
// (mode 0700: the volume is one user's). B_OK when it is a directory afterwards.
status_t MakeBootVolume();

} // namespace kivel::platform::storage

#endif
