// What a program declares about itself in its resources (its signature and launch flags), as
// the application object needs it at construction.
//
// The resource kit sits above this kit, so this kit cannot read resources itself: the resource
// kit installs the reader when the library is loaded (see resources/OwnResources.cpp). Without
// a reader every program runs with the default flags, as one without resources does.
#ifndef KIVEL_PLATFORM_APP_DECLARED_METADATA_H
#define KIVEL_PLATFORM_APP_DECLARED_METADATA_H

#include <string>

#include "SupportDefs.h"

namespace kivel::platform {

struct AppMetadata {
    bool found = false;    // the program carries a readable resource container
    std::string signature; // "BEOS:APP_SIG" without its terminating zero; empty when absent
    uint32 flags = 0;      // "BEOS:APP_FLAGS" when hasFlags
    bool hasFlags = false;
};

using DeclaredMetadataReader = AppMetadata (*)();

// Installed once, while the library's static objects are made, before any program code runs.
void SetDeclaredMetadataReader(DeclaredMetadataReader reader);
// The running program's declarations: found == false when no reader is installed.
AppMetadata ReadDeclaredMetadata();

} // namespace kivel::platform

#endif
