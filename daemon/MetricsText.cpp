/*
 * Turns the daemon's counted rows and its present state into one text for a Prometheus scraper.
 * MetricsText builds each row's labels once, then walks the rows again for every metric, because
 * the format wants a metric's lines together under one HELP and TYPE header. For the histogram,
 * AtMost turns the many buckets of LatencyHistogram into the running totals the format asks for.
 * It only moves forward, so it depends on the ascending order of MetricsDurationBounds.
 */
#include "MetricsText.h"

#include <charconv>

#include <Errors.h>

#include "RelayProtocol.h"

namespace kivel::relay {

namespace {

// The help text goes out unescaped, so it must hold no backslash or line feed. Call this once per
// metric, before its first sample.
void Family(std::string* out, const char* name, const char* type, const char* help)
{
    *out += "# HELP ";
    *out += name;
    *out += ' ';
    *out += help;
    *out += "\n# TYPE ";
    *out += name;
    *out += ' ';
    *out += type;
    *out += '\n';
}

// The labels of a row, without braces, each `name="value"` and comma-separated.
std::string KeyLabels(const RelayStats::Row& row)
{
    // The overflow row stands for many keys: it has none of its own.
    if (row.overflow)
        return "overflow=\"true\"";
    // A quote or line feed left unescaped in a value would end the label early and make the text
    // unreadable to the scraper.
    return "node=\"" + EscapeLabelValue(row.key.node) + "\",signature=\"" + EscapeLabelValue(row.key.signature)
           + "\",code=\"" + EscapeLabelValue(CodeText(row.key.what)) + "\"";
}

void Sample(std::string* out, const char* name, const std::string& labels, uint64 value)
{
    *out += name;
    if (!labels.empty())
        *out += "{" + labels + "}";
    *out += ' ';
    *out += std::to_string(value);
    *out += '\n';
}

std::string Number(double value)
{
    // The shortest digits that read back as `value`: "1e-05", "0.0025", "2.5".
    char text[64];
    // to_chars writes no terminating zero, so the string is built from the range up to `end`. The
    // shortest form of a double takes at most 24 characters, so 64 are enough.
    auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return std::string(text, end);
}

void GaugeSample(std::string* out, const char* name, const char* help, double value)
{
    // The line is written here and not by Sample, which takes whole numbers and would cut 12.5
    // down to 12.
    Family(out, name, "gauge", help);
    *out += name;
    *out += ' ';
    *out += Number(value);
    *out += '\n';
}

// How many of `latency`'s times are at most `micros`: every bucket whose times all are. A
// bound inside a bucket leaves that bucket out, which it is at most 1/kSteps of from a bound.
uint64 AtMost(const LatencyHistogram& latency, double micros, size_t* bucket, uint64* below)
{
    // UpperBound is exclusive and times are whole microseconds, so a bucket's longest time is
    // UpperBound - 1. With an UpperBound of 1024 that is 1023: the bucket stays out for a bound of
    // 1000 and is added for 2500. The last bucket is never added here; its times show only under
    // +Inf.
    while (*bucket < LatencyHistogram::kBuckets - 1
           && static_cast<double>(LatencyHistogram::UpperBound(*bucket) - 1) <= micros) {
        *below += latency.InBucket(*bucket);
        ++*bucket;
    }
    // The caller keeps `bucket` and `below`, so the next bound goes on from here and no bucket is
    // added twice.
    return *below;
}

} // namespace

const std::vector<double>& MetricsDurationBounds()
{
    // Built at the first call and shared by later ones. Keep it ascending: a smaller bound after a
    // larger one would be given the larger one's count.
    static const std::vector<double> bounds{0.00001, 0.000025, 0.00005, 0.0001, 0.00025, 0.0005, 0.001,
                                            0.0025,  0.005,    0.01,    0.025,  0.05,    0.1,    0.25,
                                            0.5,     1,        2.5,     5,      10,      30,     60};
    return bounds;
}

std::string EscapeLabelValue(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    // Working byte by byte suits UTF-8 too: the bytes of a multibyte character are all 0x80 or
    // above, so none is mistaken for the three escaped here.
    for (char c : value) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string MetricsText(const std::vector<RelayStats::Row>& rows, const DaemonGauges& gauges)
{
    std::string out;
    // labels[i] belongs to rows[i]. KeyLabels never gives an empty string, so the loops below can
    // append a comma and a further label.
    std::vector<std::string> labels;
    labels.reserve(rows.size());
    for (const RelayStats::Row& row : rows)
        labels.push_back(KeyLabels(row));

    Family(&out, "kivel_requests_total", "counter", "Requests relayed, by the node, server and request code named");
    for (size_t i = 0; i < rows.size(); ++i)
        Sample(&out, "kivel_requests_total", labels[i], rows[i].counts.requests);

    Family(&out, "kivel_answers_total", "counter",
           "Servers' answers passed on; outcome not_understood for B_MESSAGE_NOT_UNDERSTOOD");
    for (size_t i = 0; i < rows.size(); ++i) {
        const StatsCounts& counts = rows[i].counts;
        // The two outcomes must not overlap, so that they add up to the total: 10 answers with 3
        // not understood give 7 and 3.
        Sample(&out, "kivel_answers_total", labels[i] + ",outcome=\"answered\"", counts.answers - counts.notUnderstood);
        Sample(&out, "kivel_answers_total", labels[i] + ",outcome=\"not_understood\"", counts.notUnderstood);
    }

    Family(&out, "kivel_errors_total", "counter", "Error replies the relay gave instead of an answer, by status");
    for (size_t i = 0; i < rows.size(); ++i) {
        for (const auto& [status, count] : rows[i].counts.errors) {
            Sample(&out, "kivel_errors_total",
                   labels[i] + ",status=\"" + std::to_string(status) + "\",reason=\""
                       + EscapeLabelValue(status_text(status)) + "\"",
                   count);
        }
    }

    Family(&out, "kivel_requests_in_flight", "gauge", "Requests relayed and not answered yet");
    for (size_t i = 0; i < rows.size(); ++i)
        Sample(&out, "kivel_requests_in_flight", labels[i], rows[i].counts.InFlight());

    Family(&out, "kivel_bytes_total", "counter",
           "Bytes relayed: in, the requests as clients sent them; out, the answers and error replies");
    for (size_t i = 0; i < rows.size(); ++i) {
        Sample(&out, "kivel_bytes_total", labels[i] + ",direction=\"in\"", rows[i].counts.bytesIn);
        Sample(&out, "kivel_bytes_total", labels[i] + ",direction=\"out\"", rows[i].counts.bytesOut);
    }

    Family(&out, "kivel_request_duration_seconds", "histogram", "Round trips of the requests answered, in seconds");
    for (size_t i = 0; i < rows.size(); ++i) {
        const LatencyHistogram& latency = rows[i].counts.latency;
        size_t bucket = 0;
        uint64 below = 0;
        // Bounds are in seconds and the histogram in microseconds, so 1 is asked for as 1000000.
        for (double bound : MetricsDurationBounds()) {
            Sample(&out, "kivel_request_duration_seconds_bucket", labels[i] + ",le=\"" + Number(bound) + "\"",
                   AtMost(latency, bound * 1e6, &bucket, &below));
        }
        // Count includes the last bucket, and the format requires +Inf to equal the _count line
        // below.
        Sample(&out, "kivel_request_duration_seconds_bucket", labels[i] + ",le=\"+Inf\"", latency.Count());
        // The sum in seconds may be a fraction, which Sample cannot print: 2500000 microseconds
        // come out as 2.5.
        out += "kivel_request_duration_seconds_sum{" + labels[i] + "} "
               + Number(static_cast<double>(latency.Sum()) / 1e6) + "\n";
        Sample(&out, "kivel_request_duration_seconds_count", labels[i], latency.Count());
    }

    GaugeSample(&out, "kivel_open_requests", "Requests the daemon holds, not answered yet",
                static_cast<double>(gauges.openRequests));
    GaugeSample(&out, "kivel_held_bytes", "Bytes of the requests the daemon holds",
                static_cast<double>(gauges.heldBytes));
    GaugeSample(&out, "kivel_connections", "Connections of other processes the daemon keeps",
                static_cast<double>(gauges.connections));
    GaugeSample(&out, "kivel_monitors", "Monitors watching the relay", static_cast<double>(gauges.monitors));
    GaugeSample(&out, "kivel_nats_linked", "1 when the daemon is set up to reach other nodes over NATS",
                gauges.natsLinked ? 1 : 0);
    GaugeSample(&out, "kivel_nats_connected", "1 while the daemon is connected to NATS",
                gauges.natsConnected ? 1 : 0);
    GaugeSample(&out, "kivel_stats_enabled", "1 when the daemon counts what it relays",
                gauges.statsEnabled ? 1 : 0);
    GaugeSample(&out, "kivel_start_time_seconds", "When the daemon started, in seconds since the epoch",
                gauges.startedSeconds);
    return out;
}

} // namespace kivel::relay
