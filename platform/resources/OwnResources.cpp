// Reading the running program's signature and launch flags from its own resources.
#include "OwnResources.h"

#include <cstring>

#include "AppFileInfo.h"
#include "Resources.h"
#include "TypeConstants.h"
#include "AppMetadataFormat.h"

namespace kivel::platform {

AppMetadata ReadAppMetadata(const char* path)
{
    AppMetadata metadata;
    BResources resources;
    if (resources.SetTo(path) != B_OK)
        return metadata;
    metadata.found = true;

    size_t size = 0;
    if (const void* data = resources.LoadResource(B_MIME_STRING_TYPE, kAppSignatureName, &size)) {
        const char* text = static_cast<const char*>(data);
        metadata.signature.assign(text, strnlen(text, size));
    }
    if (const void* data = resources.LoadResource(B_APP_FLAGS_TYPE, kAppFlagsName, &size))
        metadata.hasFlags = decode_app_flags(data, size, &metadata.flags) == B_OK;
    return metadata;
}

AppMetadata ReadOwnAppMetadata()
{
    // The executable does not change while it runs, so one read serves every caller.
    static const AppMetadata own = ReadAppMetadata("/proc/self/exe");
    return own;
}

namespace {

// The application kit is below this one and cannot call it: it is handed the reader instead.
[[maybe_unused]] const bool gReaderInstalled = (SetDeclaredMetadataReader(&ReadOwnAppMetadata), true);

} // namespace

} // namespace kivel::platform
