// A message as the transport carries it: one frame holding the message's flattened form.
#ifndef KIVEL_PLATFORM_APP_MESSAGE_FRAME_H
#define KIVEL_PLATFORM_APP_MESSAGE_FRAME_H

#include <string>

#include "Frame.h"
#include "Message.h"

namespace kivel::platform {

static_assert(B_MESSAGE_MAX_FLATTENED_SIZE <= kMaxFrameMessageSize,
              "every message the kit accepts must fit in one frame");

// Appends one whole frame (length, header, message) to `out`, flattening straight into it.
void AppendFrame(const FrameHeader& header, const BMessage& message, std::string& out);
// The same in pieces, which is how the kit sends: a message still holding the bytes it came in,
// and any long value, go from where they lie.
void AppendFrame(const FrameHeader& header, const BMessage& message, FrameParts& out);

// The frame parts of the calling thread, for the frame it sends now: cleared, and to be cleared
// again once sent (which lets go of what the frame shared), so that their buffers serve every
// frame the thread sends. A send that sends another frame in between (a reply's reply) takes
// its own parts.
class ThreadFrameParts {
public:
    ThreadFrameParts();
    ~ThreadFrameParts();
    ThreadFrameParts(const ThreadFrameParts&) = delete;
    ThreadFrameParts& operator=(const ThreadFrameParts&) = delete;
    FrameParts& operator*() { return *fParts; }
    FrameParts* operator->() { return fParts; }

private:
    FrameParts* fParts;
    bool fOwn;
};

} // namespace kivel::platform

#endif
