// The metrics as a scraper reads them: label values escaped, the counts of a row under their
// names and labels, the histogram's cumulative buckets, and the --metrics endpoint's forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MetricsServer.h"
#include "MetricsText.h"

namespace {

using namespace kivel::relay;

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(MetricsText, LabelValuesAreEscaped)
{
    // Only the backslash, the quote and the newline change; the tab and the UTF-8 bytes pass as
    // they are. The fifth case has all three in a row, so an escape that was itself escaped again
    // would show: three characters must become exactly six.
    const std::pair<std::string, std::string> cases[] = {
        {"plain/x-vnd.a", "plain/x-vnd.a"}, {"a\"b", "a\\\"b"},   {"a\\b", "a\\\\b"},
        {"a\nb", "a\\nb"},                  {"\\\"\n", "\\\\\\\"\\n"}, {"na\xc3\xafve\t", "na\xc3\xafve\t"},
    };
    for (const auto& [value, escaped] : cases)
        EXPECT_EQ(EscapeLabelValue(value), escaped) << value;
}

TEST(MetricsText, ARowIsCountedUnderItsLabelsWithCumulativeBuckets)
{
    RelayStats::Row row;
    row.key = {"node\"1", "application/x-vnd.a\\b", 'ECHO'};
    // The counts are chosen so that derived samples differ from the raw ones: 4 answers less 1 not
    // understood leave 3 "answered", and 6 requests less 4 answers and 1 error leave 1 in flight.
    row.counts.requests = 6;
    row.counts.answers = 4;
    row.counts.notUnderstood = 1;
    row.counts.bytesIn = 600;
    row.counts.bytesOut = 300;
    row.counts.errors = {{-2147483639, 1}};
    for (uint64 micros : {5u, 10u, 11u, 3000u, 2000000u})
        row.counts.latency.Add(micros);
    // A row marked as overflow has no key set here, and its sample is expected with
    // overflow="true" in place of the node, signature and code labels.
    RelayStats::Row overflow;
    overflow.overflow = true;
    overflow.counts.requests = 2;
    DaemonGauges gauges;
    gauges.openRequests = 3;
    gauges.heldBytes = 1234;
    gauges.natsLinked = true;
    gauges.statsEnabled = true;
    std::string text = MetricsText({row, overflow}, gauges);

    const std::string labels = "node=\"node\\\"1\",signature=\"application/x-vnd.a\\\\b\",code=\"'ECHO'\"";
    const std::string lines[] = {
        "# TYPE kivel_requests_total counter\n",
        "kivel_requests_total{" + labels + "} 6\n",
        "kivel_requests_total{overflow=\"true\"} 2\n",
        "kivel_answers_total{" + labels + ",outcome=\"answered\"} 3\n",
        "kivel_answers_total{" + labels + ",outcome=\"not_understood\"} 1\n",
        "kivel_errors_total{" + labels + ",status=\"-2147483639\",reason=",
        "kivel_requests_in_flight{" + labels + "} 1\n",
        "kivel_bytes_total{" + labels + ",direction=\"in\"} 600\n",
        "kivel_bytes_total{" + labels + ",direction=\"out\"} 300\n",
        "# TYPE kivel_request_duration_seconds histogram\n",
        // 5 and 10 µs are at most 10 µs; 11 µs is not.
        "kivel_request_duration_seconds_bucket{" + labels + ",le=\"1e-05\"} 2\n",
        "kivel_request_duration_seconds_bucket{" + labels + ",le=\"2.5e-05\"} 3\n",
        "kivel_request_duration_seconds_bucket{" + labels + ",le=\"0.0025\"} 3\n",
        "kivel_request_duration_seconds_bucket{" + labels + ",le=\"0.005\"} 4\n",
        "kivel_request_duration_seconds_bucket{" + labels + ",le=\"1\"} 4\n",
        "kivel_request_duration_seconds_bucket{" + labels + ",le=\"2.5\"} 5\n",
        "kivel_request_duration_seconds_bucket{" + labels + ",le=\"+Inf\"} 5\n",
        "kivel_request_duration_seconds_sum{" + labels + "} 2.003026\n",
        "kivel_request_duration_seconds_count{" + labels + "} 5\n",
        "kivel_open_requests 3\n",
        "kivel_held_bytes 1234\n",
        "kivel_nats_linked 1\n",
        "kivel_nats_connected 0\n",
        "kivel_stats_enabled 1\n",
    };
    // Each entry is looked for as a plain substring. The newline at its end pins the whole value,
    // since "} 6" alone would also match 60; the errors entry stops at "reason=" and so leaves the
    // reason's wording open.
    for (const std::string& line : lines)
        EXPECT_TRUE(Has(text, line)) << line << " in\n" << text;
    // Each family is told once, before its samples.
    EXPECT_EQ(text.find("# TYPE kivel_requests_total"), text.rfind("# TYPE kivel_requests_total"));
    // A missing TYPE line gives npos, the largest size_t, and fails here. A missing sample would
    // pass, but the loop above has already asked for it.
    EXPECT_LT(text.find("# TYPE kivel_bytes_total"), text.find("kivel_bytes_total{"));
}

TEST(MetricsText, BucketsNeverDecrease)
{
    RelayStats::Row row;
    // Runs 1, 4, 13, 40 and so on up to 64570081: 17 durations, spread from a microsecond to over
    // a minute so that they fall into many different buckets.
    for (uint64 micros = 1; micros < 100000000; micros = micros * 3 + 1)
        row.counts.latency.Add(micros);
    std::string text = MetricsText({row}, {});
    uint64 last = 0;
    size_t buckets = 0;
    for (size_t at = text.find("_bucket{"); at != std::string::npos; at = text.find("_bucket{", at + 1)) {
        // The value starts after the "} " that closes the labels, and stoull stops at the end of
        // the line.
        uint64 count = std::stoull(text.substr(text.find("} ", at) + 2));
        EXPECT_GE(count, last) << text.substr(at, 80);
        last = count;
        ++buckets;
    }
    // One more than the bounds, for the +Inf bucket. It comes last and takes in every duration, so
    // its count must equal the histogram's total.
    EXPECT_EQ(buckets, MetricsDurationBounds().size() + 1);
    EXPECT_EQ(last, row.counts.latency.Count());
}

TEST(MetricsEndpoint, TakesAPortOrAnAddressWithOne)
{
    struct Case {
        const char* text;
        const char* address; // null: refused
        int port;
        const char* shown;
    };
    // A port alone means the IPv4 loopback address. Ports run from 1 to 65535 in decimal, so 0x50
    // is refused; brackets are for IPv6 only, and an address without a port is not enough.
    const Case cases[] = {
        {"9101", "127.0.0.1", 9101, "127.0.0.1:9101"},
        {"0.0.0.0:80", "0.0.0.0", 80, "0.0.0.0:80"},
        {"[::1]:65535", "::1", 65535, "[::1]:65535"},
        {"0", nullptr, 0, nullptr},
        {"65536", nullptr, 0, nullptr},
        {"-1", nullptr, 0, nullptr},
        {"", nullptr, 0, nullptr},
        {"host:9101", nullptr, 0, nullptr},
        {"1.2.3:9101", nullptr, 0, nullptr},
        {"[::1]", nullptr, 0, nullptr},
        {"[1.2.3.4]:80", nullptr, 0, nullptr},
        {"127.0.0.1:0x50", nullptr, 0, nullptr},
    };
    for (const Case& c : cases) {
        MetricsEndpoint endpoint;
        // An empty string means the text was taken; otherwise it is the reason for the refusal.
        std::string why = ParseMetricsEndpoint(c.text, &endpoint);
        if (c.address == nullptr) {
            EXPECT_NE(why, "") << c.text;
            // The checks below must not run for a refused text: its expected strings are null, and
            // a std::string cannot be compared with a null pointer.
            continue;
        }
        EXPECT_EQ(why, "") << c.text;
        EXPECT_EQ(endpoint.address, c.address) << c.text;
        EXPECT_EQ(endpoint.port, c.port) << c.text;
        // The address is kept without brackets, as "::1", and Text() puts them back around it.
        EXPECT_EQ(endpoint.Text(), c.shown) << c.text;
    }
}

} // namespace
