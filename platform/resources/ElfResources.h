// Finding the resource container of a program or library: the contents of its ELF section
// `.kivel.rsrc`, or a file that is a container by itself (what `kivel-rc --container` writes).
//
// The section is allocated and read-only, so the linker keeps it as it keeps constant data, and
// `strip`, which removes only what is not loaded, leaves it and the section headers in place.
#ifndef KIVEL_PLATFORM_RESOURCES_ELF_RESOURCES_H
#define KIVEL_PLATFORM_RESOURCES_ELF_RESOURCES_H

#include <string>
#include <string_view>

#include "Errors.h"
#include "SupportDefs.h"

namespace kivel::platform {

inline constexpr char kResourceSectionName[] = ".kivel.rsrc";

// Reads the container bytes of the file open on `fd` (positioned reads only; the offset of the
// descriptor is not used). B_OK with `out` filled; otherwise `out` is untouched and:
// B_BAD_TYPE when the file is neither ELF nor a container, B_BAD_DATA for a damaged ELF file
// or a section that lies outside the file or exceeds kMaxContainerSize, B_NAME_NOT_FOUND for
// an ELF file without the section, or the status of a failed read.
status_t ReadContainerBytes(int fd, std::string* out);

// The same for a whole file already in memory (used by the fuzz target).
status_t ReadContainerBytes(std::string_view file, std::string* out);

} // namespace kivel::platform

#endif
