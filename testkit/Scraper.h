// What the tests that scrape `kiveld --metrics` share: plain HTTP/1.1 on the loopback interface,
// read until the server closes, and promtool's word on what came back.
#ifndef KIVEL_TESTKIT_SCRAPER_H
#define KIVEL_TESTKIT_SCRAPER_H

#include <optional>
#include <string>

namespace kivel::testkit {

// A connection to `port` on 127.0.0.1 whose reads give up after 10 s; -1 when none is made.
int ConnectLoopback(int port);
// Everything the server sends back for `request`, until it closes; empty when it cannot connect.
std::string HttpExchange(int port, const std::string& request);
// The response to `method` `path`, asked with "Connection: close".
std::string HttpGet(int port, const std::string& path, const std::string& method = "GET");
// A response's status (0 when it has none) and its body (after the headers).
int HttpStatusOf(const std::string& response);
std::string HttpBodyOf(const std::string& response);

// What `promtool check metrics` says of `metrics` (written to a file in `folder`): empty when
// it accepts them, "(promtool failed)" added when it exits non-zero; nothing without promtool.
std::optional<std::string> PromtoolSays(const std::string& metrics, const std::string& folder);

} // namespace kivel::testkit

#endif
