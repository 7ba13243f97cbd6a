// A looper's first look at the frames it reads, before they become messages: for a program
// that passes frames on as they came (the relay daemon), so that a frame it only forwards
// costs no message built from it, no handler and no copy of its bytes.
//
// The loop asks the tap about every answer it reads (but those a waiting sender takes), and
// about every message for the application's preferred handler that it serves for the
// application (LooperCore::ServeForApplication). A tap that takes a frame answers for it;
// one it leaves is routed as any other. The tap runs on the loop's thread with the looper
// locked, as a handler does; the frame's bytes are valid only during the call and were not
// checked yet.
#ifndef KIVEL_PLATFORM_APP_FRAME_TAP_H
#define KIVEL_PLATFORM_APP_FRAME_TAP_H

#include <memory>

#include "Connection.h"
#include "Frame.h"

namespace kivel::platform {

class FrameTap {
public:
    // True when the tap took the frame `header`, `message` (`size` bytes) read from `from`.
    virtual bool TakeFrame(const std::shared_ptr<Connection>& from, const FrameHeader& header,
                           const char* message, size_t size) = 0;
    // The loop closed `connection`: whatever the tap waits for on it will not come. With the
    // looper locked too.
    virtual void ConnectionClosed(Connection* connection) = 0;
    // Around each turn of the loop that reads and serves what came (the frames of every
    // connection ready at once): a tap that sends on elsewhere may send what the turn brought
    // together at its end. Called on every turn, often with nothing served between.
    virtual void TurnBegins() {}
    virtual void TurnEnds() {}

protected:
    ~FrameTap() = default;
};

} // namespace kivel::platform

#endif
