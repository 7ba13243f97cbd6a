// The routes an answer takes inside this process: to a thread that waits for it (a
// ReplyWaiter), or to a handler of one of its loopers, posted to that looper. They post to
// loopers, so they lie above the looper's core, which only makes routes to other processes
// (ReplyRoute.h) as it reads.
#ifndef KIVEL_PLATFORM_APP_LOCAL_ROUTES_H
#define KIVEL_PLATFORM_APP_LOCAL_ROUTES_H

#include <memory>

#include "loop/ReplyRoute.h"
#include "loop/ReplyWaiter.h"

namespace kivel::platform {

std::shared_ptr<ReplyRoute> MakeWaiterRoute(const std::shared_ptr<ReplyWaiter>& waiter);
std::shared_ptr<ReplyRoute> MakeLocalRoute(ReplyMode mode, port_id port, int32 token);

} // namespace kivel::platform

#endif
