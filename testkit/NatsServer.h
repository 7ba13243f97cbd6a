// A nats-server on a free loopback port, started with a configuration the caller writes and
// waited for until it says it is ready; its log is collected as it comes, for readiness and for
// the failure messages of the caller.
#ifndef KIVEL_TESTKIT_NATS_SERVER_H
#define KIVEL_TESTKIT_NATS_SERVER_H

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

#include "Child.h"
#include "PrivateSystem.h"

namespace kivel::testkit {

class NatsServer {
public:
    // `config`: the configuration besides the listening address (authorization, limits,
    // cluster); `port` 0 picks a free one. Started at once unless `start` is false.
    explicit NatsServer(std::string config = "", int port = 0, bool start = true);
    ~NatsServer();
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    int Port() const { return fPort; }
    std::string Url() const { return "nats://127.0.0.1:" + std::to_string(fPort); }
    // Starts it (again, on the same port once it has run) and waits until it says it is
    // ready; throws with its log when it does not.
    void Start();
    void Kill();
    bool Running() const { return fServer != nullptr; }
    pid_t Pid() const { return fServer ? fServer->Pid() : -1; }
    std::string Log();

private:
    void Drain(std::unique_ptr<LineReader> output);

    TempDir fDir;
    std::string fConfig;
    int fPort;
    std::unique_ptr<Child> fServer;
    std::thread fReader;
    std::mutex fMutex;
    std::condition_variable fChanged;
    std::string fLog;
    bool fEnded = false;   // the server's output has ended
    bool fStarted = false; // it was ready once, on fPort
};

} // namespace kivel::testkit

#endif
