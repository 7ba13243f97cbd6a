// Test helpers for applications that start on demand through a socket, without systemd as
// init: systemd-socket-activate listens where the kit looks and starts the program at the
// first connection, and a kit message can be sent over a plain connection to such a socket.
#ifndef KIVEL_TESTS_SUPPORT_SOCKET_ACTIVATION_H
#define KIVEL_TESTS_SUPPORT_SOCKET_ACTIVATION_H

#include <string>
#include <sys/types.h>
#include <vector>

#include <Message.h>

#include "ChildProcesses.h"

namespace kivel::test {

// The path of systemd-socket-activate, or "" when it is not installed.
std::string SocketActivateProgram();

// The activation socket of `signature` in `runtimeDir`, its folder made (mode 0700, as the
// socket unit makes it).
std::string ActivationSocketIn(const std::string& runtimeDir, const char* signature);

// systemd-socket-activate listening on `socket`, to run `program` with `arguments` in its own
// process (so under its pid) at the first connection; the kit's variables, and those named in
// `passOn`, are passed on. Started in `system`, which stops it; its standard error, and the
// program's after it, is read here.
class SocketActivator {
public:
    SocketActivator(IsolatedSystem& system, const std::string& socket, const std::string& program,
                    const std::vector<std::string>& arguments, const std::vector<std::string>& passOn = {});
    ~SocketActivator();
    SocketActivator(const SocketActivator&) = delete;
    SocketActivator& operator=(const SocketActivator&) = delete;

    pid_t Pid() const { return fPid; }
    // Reads the output until `part` has come or `timeout` passed; everything read so far.
    std::string ReadUntil(const std::string& part, bigtime_t timeout = 10000000);

private:
    pid_t fPid = -1;
    int fOutput = -1;
    std::string fText;
};

// Sends `message` over a connection of its own to the socket at `path`, as the kit's frames
// carry it, to the application object whose port is `port`, and waits for the answer on that
// connection: B_OK with it in `reply`, or why not.
status_t CallOverSocket(const std::string& path, port_id port, const BMessage& message, BMessage* reply,
                        bigtime_t timeout = 10000000);

} // namespace kivel::test

#endif
