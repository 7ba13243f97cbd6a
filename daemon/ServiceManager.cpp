/*
 * Sorts the descriptors a service manager passed on into usable sockets and refusals, then reports
 * readiness and stopping at most once each.
 */
#include "ServiceManager.h"

#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include "LaunchedProgram.h"

namespace kivel::relay {

ServiceManager::ServiceManager()
{
    // With 1, the variables go: they name descriptors of this process only.
    int count = ::sd_listen_fds(1);
    if (count < 0) {
        fRefused.push_back("the sockets passed on cannot be taken: " + ErrorText(-count));
        return;
    }
    // With a count of 2 this visits descriptors 3 and 4; with 0, none.
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
        platform::sys::UniqueFd passed(fd); // already close-on-exec: sd_listen_fds sees to it
        // A negative error is refused just like a plain 0.
        if (::sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) > 0)
            fSockets.push_back(std::move(passed));
        else
            fRefused.push_back("descriptor " + std::to_string(fd)
                               + " passed on is no listening Unix stream socket; it is closed");
    }
}

void ServiceManager::Ready()
{
    if (!fReady.exchange(true))
        (void)::sd_notify(0, "READY=1");
}

void ServiceManager::Stopping()
{
    // ServiceApp::QuitRequested and main both call this; only the first call finds false and
    // sends.
    if (!fStopping.exchange(true))
        (void)::sd_notify(0, "STOPPING=1");
}

} // namespace kivel::relay
