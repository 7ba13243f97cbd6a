/*
 * Frames flattened messages, and lends each thread one reusable set of parts to build a frame in.
 */
#include "message/MessageFrame.h"

#include "message/MessageFormat.h"

namespace kivel::platform {

void AppendFrame(const FrameHeader& header, const BMessage& message, std::string& out)
{
    size_t start = BeginFrame(header, out);
    AppendFlattened(message, out);
    EndFrame(start, out);
}

void AppendFrame(const FrameHeader& header, const BMessage& message, FrameParts& out)
{
    size_t start = BeginFrame(header, out);
    AppendFlattened(message, out);
    EndFrame(start, out);
}

namespace {

thread_local FrameParts tParts;
thread_local bool tPartsInUse = false;

} // namespace

// fOwn copies the flag before the body sets it, so only a nested instance reads true and
// allocates.
ThreadFrameParts::ThreadFrameParts() : fOwn(tPartsInUse)
{
    fParts = fOwn ? new FrameParts : &tParts;
    tPartsInUse = true;
    fParts->Clear();
}

ThreadFrameParts::~ThreadFrameParts()
{
    // The flag stays set here, because the outer instance still uses tParts.
    if (fOwn) {
        delete fParts;
        return;
    }
    fParts->Clear();
    tPartsInUse = false;
}

} // namespace kivel::platform
