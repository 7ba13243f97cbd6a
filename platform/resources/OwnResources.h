// The running program's own application metadata, for the application object to know its
// signature and launch flags as the program declares them. This kit installs the reader into
// the application kit (DeclaredMetadata.h) when the library is loaded.
#ifndef KIVEL_PLATFORM_RESOURCES_OWN_RESOURCES_H
#define KIVEL_PLATFORM_RESOURCES_OWN_RESOURCES_H

#include <string>

#include "DeclaredMetadata.h"

namespace kivel::platform {

// Reads "BEOS:APP_SIG" and "BEOS:APP_FLAGS" from /proc/self/exe. The file is read on the first
// call only; later calls return the same answer. Safe from any thread. A program without
// resources, or with a damaged container, gets found == false and no values: it is not an
// error for a program to carry none.
AppMetadata ReadOwnAppMetadata();

// The same for any file, uncached (for tests and tools).
AppMetadata ReadAppMetadata(const char* path);

} // namespace kivel::platform

#endif
