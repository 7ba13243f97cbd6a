#include "DeclaredMetadata.h"

#include <atomic>

namespace kivel::platform {

namespace {

// Constant-initialised, so it is null before any static constructor runs and the resource
// kit's installation cannot be undone by a later initialisation of this variable.
std::atomic<DeclaredMetadataReader> gReader{nullptr};

} // namespace

void SetDeclaredMetadataReader(DeclaredMetadataReader reader)
{
    gReader.store(reader, std::memory_order_release);
}

AppMetadata ReadDeclaredMetadata()
{
    DeclaredMetadataReader reader = gReader.load(std::memory_order_acquire);
    return reader != nullptr ? reader() : AppMetadata{};
}

} // namespace kivel::platform
