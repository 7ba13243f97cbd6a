// The relay daemon's application object: owns what the forwarding shares, starts the
// forwarding loops, takes the monitors' subscriptions, and stops cleanly.
//
// With no forwarding loops the application thread forwards every envelope itself. With N
// loops the kit hands each client's connection to one of them, and the loop forwards what
// comes on it (see ForwardingLoop); the application thread is left the subscriptions, the
// answers to monitor events, and whatever envelope still reaches it.
#ifndef KIVEL_DAEMON_RELAY_APP_H
#define KIVEL_DAEMON_RELAY_APP_H

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <Application.h>
#include <spdlog/logger.h>

#include "Forwarder.h"
#include "MetricsServer.h"
#include "Monitors.h"
#include "NodeOptions.h"
#include "TurnedAwayLog.h"
#include "RelayContext.h"
#include "RelayStats.h"
#include "RequestBudget.h"
#include "RequestReport.h"

namespace kivel::relay {

class ForwardingLoop;
class ServerLauncher;

namespace nodes {
class NodeSystem;
}

struct RelayOptions {
    std::vector<std::string> launchFolders; // empty: servers are never started
    bigtime_t launchTimeout = 5000000;      // for a started server to register
    bigtime_t stopGrace = 5000000;          // for a started server to end, once told to
    int loops = 0;                          // forwarding loops besides the application thread
    bool verbose = false;
    bool stats = true;                      // count what is relayed, for `kivel stats`
    nodes::NodeOptions nodes;                // other nodes, over NATS
};

class RelayApp : public BApplication {
public:
    // `error` as for BApplication: B_ALREADY_RUNNING when a relay daemon runs already; another
    // error (logged) when NATS refuses the daemon or its settings are wrong.
    RelayApp(const RelayOptions& options, std::shared_ptr<spdlog::logger> log, status_t* error);
    ~RelayApp() override;

    void ReadyToRun() override;
    void MessageReceived(BMessage* message) override;
    // Answers every open request with the error reply, ends the monitors' subscriptions and
    // the launches, and agrees to quit.
    bool QuitRequested() override;

    // What the process should end with once the loop has returned: 1 when NATS came to refuse
    // the daemon while it ran (it stopped for that), else 0.
    int ExitStatus() const { return fRefused.load() ? 1 : 0; }

    // The statistics and the daemon's own state in Prometheus's text format (MetricsText.h);
    // from any thread, as `kivel stats` reads them, while the object exists.
    std::string MetricsText() const;
    // Serves MetricsText to scrapers on `listening` (MetricsServer::Listen held) until the
    // daemon stops (before the link to other nodes, whose state it reads, goes).
    void ServeMetrics(std::unique_ptr<MetricsServer> listening);

private:
    RelayOptions fOptions;
    std::shared_ptr<spdlog::logger> fLog;
    TurnedAwayLog fTurnedAwayLog{fLog};
    Monitors fMonitors;
    Reporter fReporter;
    RequestBudget fBudget;
    std::unique_ptr<RelayStats> fStats; // null with statistics off
    int64 fStarted;                     // µs since the epoch
    std::unique_ptr<ServerLauncher> fLauncher;
    RelayContext fContext;
    std::unique_ptr<nodes::NodeSystem> fNodes; // outlives every forwarder
    std::unique_ptr<MetricsServer> fMetrics;   // null unless served; goes before fNodes
    std::unique_ptr<Forwarder> fForwarder;     // the application thread's own
    std::vector<ForwardingLoop*> fLoops;   // each deletes itself when it quits
    bool fStopped = false;
    std::atomic<bool> fRefused{false};
};

} // namespace kivel::relay

#endif
