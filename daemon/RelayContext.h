// What every forwarder of the daemon shares. It outlives them all: the application owns it
// and quits its forwarding loops before it goes.
#ifndef KIVEL_DAEMON_RELAY_CONTEXT_H
#define KIVEL_DAEMON_RELAY_CONTEXT_H

#include <string>

namespace kivel::relay {

class Reporter;
class RelayStats;
class RequestBudget;
class ServerLauncher;

namespace nodes {
class NodeSystem;
}

struct RelayContext {
    std::string node;                   // this node's name
    const Reporter* reporter = nullptr;
    RequestBudget* budget = nullptr;
    ServerLauncher* launcher = nullptr; // null without --launch
    nodes::NodeSystem* nodes = nullptr; // other nodes; never null once the daemon runs
    RelayStats* stats = nullptr;        // null when the daemon counts nothing
};

} // namespace kivel::relay

#endif
