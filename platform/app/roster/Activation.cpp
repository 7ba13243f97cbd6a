#include "roster/Activation.h"

#include <sys/stat.h>
#include <unistd.h>

#include "Roster.h"
#include "Signature.h"
#include "Sys.h"

namespace kivel::platform {

std::string ActivationSocketPath(const std::string& runtimeDir, const char* signature)
{
    if (signature == nullptr || *signature == '\0')
        return std::string();
    std::string name;
    for (const char* c = signature; *c != '\0'; ++c)
        name.push_back(*c == '/' ? '_' : FoldSignatureCase(*c));
    return runtimeDir + "/activate/" + name + ".sock";
}

status_t FindOrActivate(const std::string& runtimeDir, const char* signature, RegisteredApp* out)
{
    if (FindRegistration(runtimeDir, signature, out) == B_OK)
        return B_OK;
    std::string path = ActivationSocketPath(runtimeDir, signature);
    struct stat info;
    if (path.empty() || sys::Lstat(path.c_str(), &info) != B_OK || !S_ISSOCK(info.st_mode)
        || info.st_uid != ::geteuid())
        return B_ERROR;
    bigtime_t deadline = sys::DeadlineAfter(kActivationWait);
    sys::UniqueFd trigger;
    pid_t pid;
    uid_t uid;
    // Refused: the socket of a unit that stopped, left behind. Another user's listener is
    // never waited for: it could hold every lookup up.
    if (sys::ConnectUnixBefore(path, deadline, &trigger) != B_OK
        || sys::PeerCredentials(trigger.Get(), &pid, &uid) != B_OK || uid != ::geteuid())
        return B_ERROR;
    // The connection is held until the application has registered, so that it is there to
    // be accepted when the application starts. Its end (the service manager gave up and
    // closed the socket) ends the wait too.
    bigtime_t left = deadline - system_time();
    if (left <= 0 || be_roster->WaitForApp(signature, left, trigger.Get()) != B_OK)
        return B_ERROR;
    return FindRegistration(runtimeDir, signature, out);
}

} // namespace kivel::platform
