// The relay daemon's application object: receives every request envelope and monitor
// subscription, hands the envelopes to the forwarding, and stops cleanly.
//
// With no forwarding loops the application thread forwards everything itself. With N loops
// it hands each envelope on, by server signature: all requests for one server go through one
// loop, and so reach the server in the order they came, whatever their form (requests on two
// connections could overtake each other). New signatures go to the loops in turn. A request
// that comes while nothing is in flight anywhere is forwarded by the application thread
// itself: it spares the lone client the hop to a loop, and cannot overtake anything.
#ifndef KIVEL_DAEMON_RELAY_APP_H
#define KIVEL_DAEMON_RELAY_APP_H

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <Application.h>
#include <spdlog/logger.h>

#include "Forwarder.h"
#include "Monitors.h"
#include "RequestReport.h"

namespace kivel::relay {

class ForwardingLoop;
class ServerLauncher;

struct RelayOptions {
    std::vector<std::string> launchFolders; // empty: servers are never started
    bigtime_t launchTimeout = 5000000;      // for a started server to register
    int loops = 0;                          // forwarding loops besides the application thread
    bool verbose = false;
};

class RelayApp : public BApplication {
public:
    // `error` as for BApplication: B_ALREADY_RUNNING when a relay daemon runs already.
    RelayApp(const RelayOptions& options, std::shared_ptr<spdlog::logger> log, status_t* error);
    ~RelayApp() override;

    void ReadyToRun() override;
    void MessageReceived(BMessage* message) override;
    // Answers every open request with the error reply, ends the monitors' subscriptions and
    // the launches, and agrees to quit.
    bool QuitRequested() override;

private:
    ForwardingLoop* LoopFor(const BMessage& envelope);
    // Nothing in flight anywhere: not on this thread, not handed to a loop.
    bool Idle() const;

    RelayOptions fOptions;
    std::shared_ptr<spdlog::logger> fLog;
    Monitors fMonitors;
    Reporter fReporter;
    std::unique_ptr<ServerLauncher> fLauncher;
    RelayContext fContext;
    std::unique_ptr<Forwarder> fForwarder; // the application thread's own
    std::vector<ForwardingLoop*> fLoops;   // each deletes itself when it quits
    std::unordered_map<std::string, size_t> fLoopOfSignature;
    bool fStopped = false;
};

} // namespace kivel::relay

#endif
