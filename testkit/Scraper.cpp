/*
 * Fetches text from a server on the loopback interface and runs promtool over metrics. HttpGet
 * builds a request for HttpExchange, which connects, writes it and reads to the end; HttpStatusOf
 * and HttpBodyOf then pick the raw text apart. The functions share no state, and a failed
 * connection ends as an empty response, which reads as status 0 with an empty body.
 */
#include "Scraper.h"

#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kivel::testkit {

int ConnectLoopback(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Bounds each single read, not the exchange as a whole.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

std::string HttpExchange(int port, const std::string& request)
{
    int fd = ConnectLoopback(port);
    if (fd < 0)
        return "";
    (void)!::write(fd, request.data(), request.size());
    std::string response;
    char buffer[4096];
    // Ends at 0, when the server closes, and at -1, so a read that times out still returns what
    // came before it.
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        response.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return response;
}

std::string HttpGet(int port, const std::string& path, const std::string& method)
{
    return HttpExchange(port, method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

int HttpStatusOf(const std::string& response)
{
    int status = 0;
    return std::sscanf(response.c_str(), "HTTP/1.1 %d", &status) == 1 ? status : 0;
}

std::string HttpBodyOf(const std::string& response)
{
    // In "HTTP/1.1 200 OK\r\n\r\nabc" the blank line is found at 15, so the body starts at 19.
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

std::optional<std::string> PromtoolSays(const std::string& metrics, const std::string& folder)
{
    std::FILE* found = ::popen("command -v promtool", "r");
    char path[256] = {};
    bool there = found != nullptr && std::fgets(path, sizeof path, found) != nullptr;
    if (found != nullptr)
        ::pclose(found);
    if (!there)
        return std::nullopt;
    std::string file = folder + "/metrics.txt";
    // The temporary stream dies with this statement, which flushes and closes the file before the
    // shell opens it.
    std::ofstream(file) << metrics;
    std::FILE* check = ::popen(("promtool check metrics < '" + file + "' 2>&1").c_str(), "r");
    std::string said;
    char line[512];
    while (check != nullptr && std::fgets(line, sizeof line, check) != nullptr)
        said += line;
    if (check == nullptr || ::pclose(check) != 0)
        said += "(promtool failed)";
    return said;
}

} // namespace kivel::testkit
