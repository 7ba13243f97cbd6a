/*
 * Builds a frame around a message in three ordered steps, remembering its start as an offset,
 * which stays valid when `out` reallocates.
 */
#include "MessageFrame.h"

#include "MessageFormat.h"

namespace kivel::platform {

void AppendFrame(const FrameHeader& header, const BMessage& message, std::string& out)
{
    size_t start = BeginFrame(header, out);
    AppendFlattened(message, out);
    EndFrame(start, out);
}

} // namespace kivel::platform
