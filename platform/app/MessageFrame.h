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

} // namespace kivel::platform

#endif
