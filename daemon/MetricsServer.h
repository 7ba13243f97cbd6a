// `kiveld --metrics`: serves MetricsText over HTTP (cpp-httplib) to a scraper, at GET /metrics.
//
// The server has threads of its own and reads what it serves the way `kivel stats` does, so
// no forwarding loop ever waits for a scraper. A scraper is bounded like any peer: at most
// kMaxMetricsConnections connections are taken at once (past that none is accepted until one
// ends, and the rest wait in the kernel's short backlog); each read and write waits
// kMetricsIoTimeoutSeconds at most, and the wait for a request as long; a connection carries
// one request; a body is never read (refused with 413 where a method would take one), and
// cpp-httplib's own caps hold for the request line and each header (8 KiB). Only GET (and HEAD) of /metrics is answered: another
// path gets 404, another method 405.
#ifndef KIVEL_DAEMON_METRICS_SERVER_H
#define KIVEL_DAEMON_METRICS_SERVER_H

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace kivel::relay {

constexpr size_t kMaxMetricsConnections = 4; // taken at once, each on a thread of its own
constexpr int kMetricsIoTimeoutSeconds = 2;  // for each read, write, and the request to come
constexpr const char* kMetricsPath = "/metrics";
constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Where the metrics are served: --metrics PORT (on 127.0.0.1), ADDRESS:PORT or [IPV6]:PORT.
struct MetricsEndpoint {
    std::string address;
    int port = 0;
    // "127.0.0.1:9101", "[::1]:9101"
    std::string Text() const;
};

// Empty when `text` names an endpoint (then in `endpoint`), else why not.
std::string ParseMetricsEndpoint(const std::string& text, MetricsEndpoint* endpoint);

class MetricsServer {
public:
    using Source = std::function<std::string()>;

    MetricsServer();
    ~MetricsServer(); // Stop()
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Listens at `endpoint` and serves what `source` gives (called on the server's threads);
    // false with `problem` ("Address already in use") when it cannot listen there.
    bool Start(const MetricsEndpoint& endpoint, Source source, std::string* problem);
    // Start in two steps, for a daemon that listens before it is found and serves once it can
    // read itself: Listen binds the socket (a scraper's connection then waits in the kernel's
    // backlog), Serve answers from `source` from then on. Serve only after a Listen that held.
    bool Listen(const MetricsEndpoint& endpoint, std::string* problem);
    void Serve(Source source);
    // Stops listening, and returns once every connection has ended.
    void Stop();

private:
    void Accept();

    std::unique_ptr<httplib::Server> fServer;
    std::thread fThread;
    std::atomic<bool> fListening{false}; // until the accepting thread is done
};

} // namespace kivel::relay

#endif
