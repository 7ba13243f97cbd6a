// The process's handlers by token, so that a message arriving by number (a handler token, from a
// messenger or from another process) finds its handler, and a token whose handler is gone finds
// nothing. The loopers by port are LooperCore's (LooperCore.h).
#ifndef KIVEL_PLATFORM_APP_HANDLER_TABLES_H
#define KIVEL_PLATFORM_APP_HANDLER_TABLES_H

#include "SupportDefs.h"

class BHandler;

namespace kivel::platform {

class HandlerTables {
public:
    // The token RegisterHandler gave `handler`: what a messenger or a frame names it by.
    static int32 TokenOf(const BHandler& handler);
};

int32 RegisterHandler(BHandler* handler);
void UnregisterHandler(int32 token);
BHandler* HandlerForToken(int32 token);

thread_id CurrentThread();

} // namespace kivel::platform

#endif
