// The kit's own access to the private parts of its public classes.
#ifndef KIVEL_PLATFORM_APP_KIT_ACCESS_H
#define KIVEL_PLATFORM_APP_KIT_ACCESS_H

#include <memory>

#include "Handler.h"
#include "Looper.h"

namespace kivel::platform {

class LooperCore;

class HandlerAccess {
public:
    static int32 Token(const BHandler& handler) { return handler.fToken; }
};

class LooperAccess {
public:
    // The looper's core, for as long as the looper lives; SharedCore to hold it longer.
    static LooperCore* Core(const BLooper& looper) { return looper.fCore.get(); }
    static std::shared_ptr<LooperCore> SharedCore(const BLooper& looper) { return looper.fCore; }
};

} // namespace kivel::platform

#endif
