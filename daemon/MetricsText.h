// The daemon's statistics and its own state in the Prometheus text exposition format (version
// 0.0.4), for a scraper (see MetricsServer). Names follow Prometheus's conventions: counters end
// in _total, times are in seconds, bytes in bytes; the keys of RelayStats are the labels node,
// signature and code.
#ifndef KIVEL_DAEMON_METRICS_TEXT_H
#define KIVEL_DAEMON_METRICS_TEXT_H

#include <string>
#include <string_view>
#include <vector>

#include "RelayStats.h"

namespace kivel::relay {

// What the daemon holds now, besides what it counted.
struct DaemonGauges {
    uint64 openRequests = 0; // requests taken and not answered yet, over every loop
    uint64 heldBytes = 0;    // what those requests weigh
    int64 connections = 0;   // processes' connections the daemon accepted and keeps
    uint64 monitors = 0;     // `kivel monitor`s watching
    bool natsLinked = false; // set up to reach other nodes
    bool natsConnected = false;
    bool statsEnabled = false;
    double startedSeconds = 0; // since the epoch
};

// The histogram's upper bounds in seconds, the last +Inf left out: 1-2.5-5 steps from 10 µs to
// a minute, from which a scraper reads the quantiles it wants (histogram_quantile).
const std::vector<double>& MetricsDurationBounds();

// `value` as a label value between double quotes: backslash, double quote and line feed
// escaped; the rest, UTF-8 or not, as it is.
std::string EscapeLabelValue(std::string_view value);

// The whole exposition: `rows` is what RelayStats::Read gives (none when statistics are off).
std::string MetricsText(const std::vector<RelayStats::Row>& rows, const DaemonGauges& gauges);

} // namespace kivel::relay

#endif
