// The name of the node this daemon serves and which "ServerNode" values mean it. Which names
// can name a node at all, and their form in subjects, is NodeNames.h's, shared with the tools.
#ifndef KIVEL_DAEMON_NODE_NAME_H
#define KIVEL_DAEMON_NODE_NAME_H

#include <string>

#include "NodeNames.h"

namespace kivel::relay {

// KIVEL_NODE when set and not empty, else the host name ("localhost" when it has none).
std::string ThisNodeName();

// True when `node` names this node: its name (compared as host names are, ignoring case) or
// "localhost". An empty name names no node.
bool IsThisNode(const std::string& thisNode, const char* node);

} // namespace kivel::relay

#endif
