// The relay daemon's application object as a service: tells the service manager when it
// serves (once the forwarding runs, just before the loop takes its first request) and when it
// begins to stop.
#ifndef KIVEL_DAEMON_SERVICE_APP_H
#define KIVEL_DAEMON_SERVICE_APP_H

#include "RelayApp.h"
#include "ServiceManager.h"

namespace kivel::relay {

class ServiceApp final : public RelayApp {
public:
    // `manager` outlives this.
    ServiceApp(const RelayOptions& options, std::shared_ptr<spdlog::logger> log, ServiceManager& manager,
               status_t* error)
        : RelayApp(options, std::move(log), error), fManager(manager)
    {
    }

    void ReadyToRun() override;
    bool QuitRequested() override;

private:
    ServiceManager& fManager;
};

} // namespace kivel::relay

#endif
