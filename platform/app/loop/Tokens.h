// The process's identity, and its tables of handlers and loopers, so that a message arriving by number (a port
// and a handler token, from a messenger or from another process) finds its object, and a
// number whose object is gone finds nothing.
#ifndef KIVEL_PLATFORM_APP_TOKENS_H
#define KIVEL_PLATFORM_APP_TOKENS_H

#include <memory>

#include "SupportDefs.h"

class BHandler;

namespace kivel::platform {

class LooperCore;

int32 RegisterHandler(BHandler* handler);
void UnregisterHandler(int32 token);
BHandler* HandlerForToken(int32 token);

port_id RegisterLooper(const std::shared_ptr<LooperCore>& core);
void UnregisterLooper(port_id port);
std::shared_ptr<LooperCore> LooperForPort(port_id port);
std::shared_ptr<LooperCore> LooperForThread(thread_id thread);

thread_id CurrentThread();

// This process instance: a random number, never 0, drawn once per process (a forked child
// draws its own). A pid passes to another process once its own ends; the pair of team and
// instance never names another process, so it is what messengers and sockets are aimed at.
uint64 ProcessInstance();
// This process's team, as current_team() tells it, without a system call each time: every
// send asks whether its target is local. A forked child learns its own.
team_id ProcessTeam();

} // namespace kivel::platform

#endif
