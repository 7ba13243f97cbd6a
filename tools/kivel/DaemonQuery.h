// Asking this node's relay daemon a question of the tool's (who the nodes are, what it
// counted): one synchronous request, and the daemon's error reply read as a problem.
#ifndef KIVEL_TOOLS_DAEMON_QUERY_H
#define KIVEL_TOOLS_DAEMON_QUERY_H

#include <string>

#include <Message.h>
#include <OS.h>

namespace kivel::tool {

// Sends `request` to the daemon and waits at most `timeout` for `reply`. False with `problem`
// when the daemon does not run, does not answer, or answers with its error reply; then
// `unavailable` (when given) tells the first two apart from the third.
bool AskDaemon(BMessage* request, BMessage* reply, bigtime_t timeout, std::string* problem,
               bool* unavailable = nullptr);

} // namespace kivel::tool

#endif
