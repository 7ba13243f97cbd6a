// One running application's entry in the roster: a small file in the runtime directory,
// locked for as long as its process lives. The lock, not the file, is the truth: the kernel
// drops it when the process ends, however it ends, so a file whose lock can be taken belongs
// to a dead process and is removed by whoever finds it.
#ifndef KIVEL_PLATFORM_APP_REGISTRATION_H
#define KIVEL_PLATFORM_APP_REGISTRATION_H

#include <memory>
#include <string>
#include <vector>

#include "Roster.h"
#include "Signature.h"
#include "Sys.h"

namespace kivel::platform {

struct RegisteredApp {
    app_info info;
    uint64 instance = 0; // the process instance that registered (ProcessInstance)
    bigtime_t started = 0;
};

class Registration {
public:
    // Publishes `info` for process `instance` of this team. A single or exclusive launch
    // signature is claimed first; B_ALREADY_RUNNING when another live process holds it,
    // B_PERMISSION_DENIED when something other than a plain file of ours stands where its
    // lock belongs.
    static status_t Publish(const std::string& runtimeDir, const app_info& info, uint64 instance,
                            std::unique_ptr<Registration>* out);
    ~Registration();

    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    Registration() = default;

    sys::UniqueFd fInfoFd;
    sys::UniqueFd fSignatureLock;
    std::string fPath;
};

// Every live registration, oldest first. Stale ones found on the way are removed.
status_t ListRegistrations(const std::string& runtimeDir, std::vector<RegisteredApp>* out);
// The live registration of one team: B_OK, or B_BAD_TEAM_ID.
status_t ReadRegistration(const std::string& runtimeDir, team_id team, RegisteredApp* out);
// The oldest live registration of `signature`: B_OK, or B_ERROR when none runs it.
status_t FindRegistration(const std::string& runtimeDir, const char* signature, RegisteredApp* out);

// The process instance at the other end of an accepted connection from pid `team`, as its
// registration tells; 0 when it has none (a process without an application object).
uint64 PeerInstance(int socket, team_id team);

} // namespace kivel::platform

#endif
