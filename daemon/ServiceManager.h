// What the daemon has to do with a service manager that started it (systemd, or whatever
// speaks its protocols): the listening sockets it passed on (socket activation: LISTEN_FDS,
// LISTEN_PID), and the states it is told of (NOTIFY_SOCKET: READY=1 once the daemon serves,
// STOPPING=1 as it begins to stop). Started by hand, the daemon has none, and this does
// nothing.
//
// Made on the main thread before any other thread runs: taking the sockets changes the
// environment. Ready and Stopping may be called from any thread.
#ifndef KIVEL_DAEMON_SERVICE_MANAGER_H
#define KIVEL_DAEMON_SERVICE_MANAGER_H

#include <atomic>
#include <string>
#include <vector>

#include "Sys.h"

namespace kivel::relay {

class ServiceManager {
public:
    // Takes the descriptors passed on for this very process, and takes them out of the
    // environment, so that no program the daemon starts believes they were passed to it.
    ServiceManager();
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    // The listening Unix stream sockets passed on, handed over once.
    std::vector<platform::sys::UniqueFd> TakeSockets() { return std::move(fSockets); }
    // For the log: each descriptor passed on that is of no use here (it is closed), or why
    // none could be taken.
    const std::vector<std::string>& Refused() const { return fRefused; }

    // Each tells the service manager once; nothing without one.
    void Ready();
    void Stopping();

private:
    std::vector<platform::sys::UniqueFd> fSockets;
    std::vector<std::string> fRefused;
    std::atomic<bool> fReady{false};
    std::atomic<bool> fStopping{false};
};

} // namespace kivel::relay

#endif
