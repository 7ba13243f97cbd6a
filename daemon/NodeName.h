// The name of the node this daemon serves, which "ServerNode" values mean it, and which names
// may travel to another node at all.
#ifndef KIVEL_DAEMON_NODE_NAME_H
#define KIVEL_DAEMON_NODE_NAME_H

#include <string>

namespace kivel::relay {

// KIVEL_NODE when set and not empty, else the host name ("localhost" when it has none).
std::string ThisNodeName();

// True when `node` names this node: its name (compared as host names are, ignoring case) or
// "localhost". An empty name names no node.
bool IsThisNode(const std::string& thisNode, const char* node);

// Whether `node` can name another node: it becomes one part of a NATS subject, so it must not
// be empty, nor longer than kMaxNodeNameLength, nor hold anything NATS gives a meaning to
// ('.', '*', '>', white space, control characters). False with `problem` saying what is wrong,
// for a person.
bool CheckNodeName(const std::string& node, std::string* problem);

// The one form of a node name in subjects: ASCII letters in lower case, as names compare.
std::string CanonicalNodeName(const std::string& node);

// `node` in double quotes, with control characters and bytes past ASCII written as \xNN, so
// that a reason or a log line shows exactly what was asked for.
std::string QuotedNodeName(const std::string& node);

} // namespace kivel::relay

#endif
