/*
 * Parses an endpoint, binds an HTTP server to it and answers scrapes with text fetched from a
 * callback on each request. Listen configures and binds the server, Serve adds the route, and
 * Accept starts the thread that takes connections and hands them to a BoundedPool, whose workers
 * run the callback. The server object exists from a successful Listen until Stop, which ends the
 * accepting thread before destroying it. An endpoint's address is kept without brackets, so a
 * colon in it is what marks IPv6 both when it is printed and when the socket's family is chosen.
 */
#include "MetricsServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include <httplib.h>

namespace kivel::relay {

namespace {

// cpp-httplib's thread pool queues whatever is accepted, without end: this one takes at most
// kMaxMetricsConnections, a thread each, and holds the accepting thread back past that, so
// that a scraper opening connections it never uses fills the kernel's backlog and no more.
class BoundedPool : public httplib::TaskQueue {
public:
    BoundedPool()
    {
        // The threads use the mutex, conditions and queue at once, so they start here in the body,
        // when every member has been constructed.
        for (size_t i = 0; i < kMaxMetricsConnections; ++i)
            fThreads.emplace_back([this] { Work(); });
    }

    void enqueue(std::function<void()> job) override
    {
        std::unique_lock lock(fMutex);
        // With four connections taken, the fifth waits here until a worker brings fTaken down to
        // 3. The wait ignores fStopping: cpp-httplib calls enqueue and shutdown from the same
        // accepting thread, so they never overlap.
        fRoom.wait(lock, [this] { return fTaken < kMaxMetricsConnections; });
        ++fTaken;
        fJobs.push_back(std::move(job));
        fReady.notify_one();
    }

    void shutdown() override
    {
        {
            std::lock_guard lock(fMutex);
            fStopping = true;
        }
        fReady.notify_all();
        for (std::thread& thread : fThreads)
            thread.join();
    }

private:
    void Work()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(fMutex);
                fReady.wait(lock, [this] { return !fJobs.empty() || fStopping; });
                // Empty here means stopping, so jobs already queued are still run before the
                // workers leave.
                if (fJobs.empty())
                    return;
                job = std::move(fJobs.front());
                fJobs.pop_front();
            }
            job(); // serves the connection and closes it
            {
                std::lock_guard lock(fMutex);
                // Counted down only after the job has run, not when it leaves the queue, so that
                // connections being served count against the cap too.
                --fTaken;
            }
            fRoom.notify_one();
        }
    }

    // Guards fJobs, fTaken and fStopping.
    std::mutex fMutex;
    std::condition_variable fReady;
    std::condition_variable fRoom;
    std::deque<std::function<void()>> fJobs;
    size_t fTaken = 0; // queued or being served
    bool fStopping = false;
    std::vector<std::thread> fThreads;
};

bool ParsePort(const std::string& text, int* port)
{
    // Five digits at most keep std::stoi from throwing: "99999" still fits an int and is refused
    // by the range check below, while "00080" passes as 80.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int value = std::stoi(text);
    if (value < 1 || value > 65535)
        return false;
    *port = value;
    return true;
}

bool IsAddress(const std::string& text, int family)
{
    unsigned char buffer[sizeof(struct in6_addr)];
    return ::inet_pton(family, text.c_str(), buffer) == 1;
}

} // namespace

std::string MetricsEndpoint::Text() const
{
    return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::string ParseMetricsEndpoint(const std::string& text, MetricsEndpoint* endpoint)
{
    MetricsEndpoint parsed;
    std::string portText;
    if (text.find(':') == std::string::npos) {
        parsed.address = "127.0.0.1";
        portText = text;
    } else if (!text.empty() && text[0] == '[') {
        // For "[::1]:9101" close is 4, so the address is the 3 characters from 1, "::1", and the
        // port starts at 6.
        size_t close = text.find("]:");
        if (close == std::string::npos)
            return "\"" + text + "\" is not [IPV6]:PORT";
        parsed.address = text.substr(1, close - 1);
        portText = text.substr(close + 2);
        if (!IsAddress(parsed.address, AF_INET6))
            return "\"" + parsed.address + "\" is not an IPv6 address";
    } else {
        // An unbracketed "::1:9101" splits at its last colon into "::1" and "9101", and then fails
        // as IPv4. *endpoint is written only once everything has parsed.
        size_t colon = text.rfind(':');
        parsed.address = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (!IsAddress(parsed.address, AF_INET))
            return "\"" + parsed.address + "\" is not an IPv4 address (an IPv6 one goes in brackets)";
    }
    if (!ParsePort(portText, &parsed.port))
        return "\"" + portText + "\" is not a port from 1 to 65535";
    *endpoint = parsed;
    return "";
}

MetricsServer::MetricsServer() = default;

MetricsServer::~MetricsServer()
{
    Stop();
}

bool MetricsServer::Start(const MetricsEndpoint& endpoint, Source source, std::string* problem)
{
    if (!Listen(endpoint, problem))
        return false;
    Serve(std::move(source));
    return true;
}

bool MetricsServer::Listen(const MetricsEndpoint& endpoint, std::string* problem)
{
    auto server = std::make_unique<httplib::Server>();
    server->new_task_queue = [] { return new BoundedPool; };
    server->set_read_timeout(kMetricsIoTimeoutSeconds, 0);
    server->set_write_timeout(kMetricsIoTimeoutSeconds, 0);
    server->set_keep_alive_timeout(kMetricsIoTimeoutSeconds);
    server->set_keep_alive_max_count(1);
    server->set_payload_max_length(0);
    server->set_address_family(endpoint.address.find(':') != std::string::npos ? AF_INET6 : AF_INET);
    // Runs before routes are looked up, so a wrong method or path is answered without calling the
    // source.
    server->set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
        if (request.method != "GET" && request.method != "HEAD") {
            response.status = 405;
            response.set_header("Allow", "GET, HEAD");
            response.set_content("only GET is served here\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (request.path != kMetricsPath) {
            response.status = 404;
            response.set_content(std::string("the metrics are at ") + kMetricsPath + "\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Cleared so that a bind failure which sets no errno is not reported with an older error's
    // text.
    errno = 0;
    if (!server->bind_to_port(endpoint.address, endpoint.port)) {
        int error = errno;
        *problem = error != 0 ? std::strerror(error) : "cannot listen there";
        return false;
    }
    // Kept only once bound: after a failed Listen on a new object fServer stays null, and Stop has
    // nothing to do.
    fServer = std::move(server);
    return true;
}

void MetricsServer::Serve(Source source)
{
    // Added before Accept, since the server's threads read the routes without a lock.
    fServer->Get(kMetricsPath, [source = std::move(source)](const httplib::Request&, httplib::Response& response) {
        response.set_content(source(), kMetricsContentType);
    });
    Accept();
}

void MetricsServer::Accept()
{
    // Set before the thread exists, or the loop below could see false and return too early. The
    // thread clears it when listening ends, so the loop also finishes if the server never gets to
    // run.
    fListening = true;
    fThread = std::thread([server = fServer.get(), this] {
        server->listen_after_bind();
        fListening = false;
    });
    // Stop before the thread listens would find nothing to stop, and wait for it for ever.
    while (fListening.load() && !fServer->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void MetricsServer::Stop()
{
    if (!fServer)
        return;
    // The listening socket is the accepting loop's to close: one bound and never served is
    // accepted on (a scraper waiting meanwhile hears 404) only to be closed.
    if (!fThread.joinable())
        Accept();
    fServer->stop();
    if (fThread.joinable())
        fThread.join();
    // Only after the join, because the thread holds a bare pointer to the server. A second Stop,
    // such as the destructor's, then returns at once.
    fServer.reset();
}

} // namespace kivel::relay
