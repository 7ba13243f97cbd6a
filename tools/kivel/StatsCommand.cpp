// kivel stats: what a relay daemon counted since it started, a row per node, server signature
// and request code; or, with --histogram, how one key's round trips are spread.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <OS.h>

#include "Commands.h"
#include "ExitCodes.h"
#include "FourCC.h"
#include "Output.h"
#include "RelayProtocol.h"
#include "StatsQuery.h"

namespace kivel::tool {

namespace {

// The name put before each complaint of this command.
constexpr const char* kWho = "kivel stats";
// The lines a histogram is drawn in at most, and its longest bar.
constexpr size_t kHistogramLines = 24;
// The line with the highest count gets this many marks; the other bars are scaled to it.
constexpr size_t kBarWidth = 40;

// Times are in seconds here, as typed, and become microseconds in Stats. The window matters only
// with allNodes.
struct StatsOptions {
    std::string node;
    bool allNodes = false;
    std::string signature;
    std::string code;
    bool histogram = false;
    double window = 0.5;
    double timeout = 10.0;
    ListingOptions listing;
};

// A row together with the daemon it came from. Rows of several daemons end up in one list, and
// each rate needs the running time of its own daemon.
struct Counted {
    std::string daemon;
    double seconds = 0; // since that daemon started
    StatsRow row;
};

// Real time, not time since boot, because it is compared with the start time a daemon reports,
// perhaps from another machine.
int64 WallClockMicros()
{
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Widened before the multiplication, so that the product is computed in 64 bits. 3 s and
    // 500000 ns give 3000500.
    return static_cast<int64>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Small rates keep two decimals and larger ones get one: 3.14159 becomes "3.14" and 12.345 becomes
// "12.3".
std::string RateText(double rate)
{
    char text[32];
    std::snprintf(text, sizeof text, rate < 10 ? "%.2f" : "%.1f", rate);
    return text;
}

// The overflow row has no single code to show, so it gets a star.
std::string CodeCell(const StatsRow& row)
{
    return row.overflow ? "*" : platform::FourCCText(row.code, platform::FourCCForm::kBare);
}

// Builds an array with one object per status, for the errors_by_status column; the ERRORS column
// holds only their sum. A row without errors gives an empty array.
std::string ErrorsJson(const StatsRow& row)
{
    JsonWriter json;
    json.BeginArray();
    for (const auto& [status, count] : row.errors) {
        json.BeginObject();
        json.IntMember("status", status);
        json.Member("status_text", status_text(status));
        json.IntMember("count", count);
        json.EndObject();
    }
    json.EndArray();
    return json.Text();
}

// The text is rounded for reading while JSON keeps the exact number: 1500 is shown as "1.5ms" and
// written as 1500.
Cell Micros(int64 micros)
{
    return Cell::WithJson(DurationText(micros), std::to_string(micros));
}

int List(const StatsOptions& options, const std::vector<Counted>& counted)
{
    std::vector<Column> columns;
    // The daemon column is there in both cases, so that the cells of a row need no second layout.
    // It only gets a heading when several daemons can appear.
    if (options.allNodes)
        columns.push_back({"DAEMON", "daemon"});
    else
        columns.push_back({"", "daemon", Column::Align::kLeft, false});
    // These columns and the cells given to AddRow below correspond by position alone. A column
    // added, removed or moved here needs the same change there.
    std::vector<Column> rest = {{"NODE", "node"},
                                {"SIGNATURE", "signature"},
                                {"CODE", "code"},
                                {"", "code_value", Column::Align::kLeft, false},
                                {"", "overflow", Column::Align::kLeft, false},
                                {"REQUESTS", "requests", Column::Align::kRight},
                                {"RATE/S", "rate", Column::Align::kRight},
                                {"", "answers", Column::Align::kLeft, false},
                                {"", "not_understood", Column::Align::kLeft, false},
                                {"ERRORS", "errors", Column::Align::kRight},
                                {"", "errors_by_status", Column::Align::kLeft, false},
                                {"INFLIGHT", "in_flight", Column::Align::kRight},
                                {"", "bytes_in", Column::Align::kLeft, false},
                                {"", "bytes_out", Column::Align::kLeft, false},
                                {"P50", "p50_us", Column::Align::kRight},
                                {"", "p90_us", Column::Align::kLeft, false},
                                {"P99", "p99_us", Column::Align::kRight},
                                {"", "max_us", Column::Align::kLeft, false},
                                {"", "since_us", Column::Align::kLeft, false}};
    columns.insert(columns.end(), rest.begin(), rest.end());
    Table table(columns);
    for (const Counted& c : counted) {
        const StatsRow& row = c.row;
        // The running time can be zero or negative when the clocks of two machines differ; the
        // rate is then given as 0. Otherwise 50 requests in 20 seconds make 2.5.
        double rate = c.seconds > 0 ? static_cast<double>(row.requests) / c.seconds : 0.0;
        // The overflow row sums up keys past the cap, so no one node or signature belongs to it,
        // and placeholders stand in both cells.
        table.AddRow({c.daemon, row.overflow ? std::string("*") : row.node,
                      row.overflow ? std::string("(keys past the cap)") : row.signature, CodeCell(row),
                      Cell::Integer(row.code),
                      Cell::WithJson(row.overflow ? "yes" : "no", row.overflow ? "true" : "false"),
                      Cell::Integer(row.requests), Cell::WithJson(RateText(rate), ExactNumber(rate)),
                      Cell::Integer(row.answers), Cell::Integer(row.notUnderstood), Cell::Integer(row.Errors()),
                      Cell::WithJson("", ErrorsJson(row)), Cell::Integer(row.inFlight), Cell::Integer(row.bytesIn),
                      Cell::Integer(row.bytesOut), Micros(row.p50), Micros(row.p90), Micros(row.p99),
                      Micros(row.max), Cell::Integer(static_cast<int64>(c.seconds * 1e6))});
    }
    table.Print(options.listing);
    return kExitOk;
}

int Histogram(const StatsOptions& options, const Counted& counted)
{
    const StatsRow& row = counted.row;
    // Neighbouring buckets are drawn together, so that a wide spread still fits a screen.
    std::vector<StatsBucket> lines;
    // Rounded up, so that the lines never exceed the limit: 50 buckets give (50 + 23) / 24 = 3 per
    // line and 17 lines, while up to 24 buckets get a line each. Without buckets this is 0 and the
    // loop below does not run.
    size_t group = (row.buckets.size() + kHistogramLines - 1) / kHistogramLines;
    for (size_t i = 0; i < row.buckets.size(); i += std::max<size_t>(group, 1)) {
        StatsBucket line = row.buckets[i];
        // The last line may hold fewer buckets than the others: with 50 in threes it has the two
        // at 48 and 49.
        for (size_t j = i + 1; j < std::min(row.buckets.size(), i + group); ++j) {
            // The line keeps the low end of its first bucket and takes the high end of its last,
            // which relies on the buckets arriving in ascending order.
            line.high = row.buckets[j].high;
            line.count += row.buckets[j].count;
        }
        lines.push_back(line);
    }
    int64 most = 0;
    for (const StatsBucket& line : lines)
        most = std::max(most, line.count);
    // The bars are for people: the JSON has the counts and shares alone.
    std::vector<Column> columns = {{"FROM", "low_us", Column::Align::kRight},
                                   {"TO", "high_us", Column::Align::kRight},
                                   {"COUNT", "count", Column::Align::kRight},
                                   {"", "share", Column::Align::kLeft, false}};
    // The same condition guards the cell below; if the two differed, rows and columns would no
    // longer match.
    if (!options.listing.json)
        columns.push_back({"BAR", "bar"});
    Table table(columns);
    for (const StatsBucket& line : lines) {
        // Rounded up, so that a rare bucket still shows. With a highest count of 1000, a count of
        // 1 gives (40 + 999) / 1000 = 1 mark, 500 gives 20, 1000 gives 40 and 0 gives none.
        int64 scaled = most > 0 ? (line.count * static_cast<int64>(kBarWidth) + most - 1) / most : 0;
        size_t width = static_cast<size_t>(scaled);
        // A share of all finished round trips, not of the highest line as the bar is. It is 0 when
        // none has finished.
        double share = row.finished > 0 ? static_cast<double>(line.count) / static_cast<double>(row.finished) : 0.0;
        std::vector<Cell> cells = {Micros(line.low), Micros(line.high), Cell::Integer(line.count),
                                   Cell::WithJson("", ExactNumber(share))};
        if (!options.listing.json)
            cells.push_back(std::string(width, '#'));
        table.AddRow(std::move(cells));
    }
    // This summary is plain text, so it is kept out of JSON output, which it would make unreadable
    // for a parser.
    if (!options.listing.json && options.listing.legend) {
        Print(row.signature + " " + platform::FourCCText(row.code) + " on node \"" + row.node + "\": "
              + std::to_string(row.finished) + " round trips, min " + DurationText(row.min) + ", p50 "
              + DurationText(row.p50) + ", p90 " + DurationText(row.p90) + ", p99 " + DurationText(row.p99)
              + ", max " + DurationText(row.max) + "\n");
    }
    table.Print(options.listing);
    return kExitOk;
}

// Settles which nodes to ask, collects the matching rows from each, and then draws or lists them.
// A failure on one node is remembered in status, so that the exit code still tells of it after a
// successful listing.
int Stats(const StatsOptions& options)
{
    bigtime_t timeout = static_cast<bigtime_t>(options.timeout * 1e6);
    // Without --node this is a single empty name, which AskStats leaves out of its request.
    std::vector<std::string> nodes = {options.node};
    std::string problem;
    if (options.allNodes) {
        // AskNodeNames appends, so the empty name has to go first or it would be asked as well.
        nodes.clear();
        if (!AskNodeNames(static_cast<bigtime_t>(options.window * 1e6), &nodes, &problem))
            return Complain(kWho, kExitUnavailable, problem);
    }
    std::vector<Counted> counted;
    int status = kExitOk;
    for (const std::string& node : nodes) {
        StatsReport report;
        bool unavailable = false;
        if (!AskStats(node, options.signature, timeout, &report, &problem, &unavailable)) {
            // One node that cannot be asked does not hide the others.
            if (!options.allNodes || unavailable)
                return Complain(kWho, kExitUnavailable, problem);
            // Called for the message alone, so its result is dropped; the failure goes into
            // status.
            Complain(kWho, kExitOk, "node \"" + node + "\": " + problem);
            status = kExitUnavailable;
            continue;
        }
        if (!report.enabled) {
            std::string off
                = "the relay daemon of node \"" + report.daemon + "\" counts nothing (it runs with --no-stats)";
            if (!options.allNodes)
                return Complain(kWho, kExitUnavailable, off);
            // A daemon that keeps no counts is mentioned, but it did answer, so the exit status
            // stays as it was.
            Complain(kWho, kExitOk, off);
            continue;
        }
        double seconds = static_cast<double>(WallClockMicros() - report.started) / 1e6;
        for (StatsRow& row : report.rows) {
            // The signature pattern went out with the request, while the code is compared here.
            // The overflow row has no code of its own and so cannot match one.
            if (!options.code.empty() && (row.overflow || !NamesCode(options.code, row.code)))
                continue;
            counted.push_back({report.daemon, seconds, std::move(row)});
        }
    }
    if (options.histogram) {
        if (counted.empty())
            return Complain(kWho, kExitNoInput, "--histogram: nothing counted matches");
        // Rows are counted per daemon, so with --all-nodes the same signature and code on two
        // daemons are two matches.
        if (counted.size() > 1)
            return Complain(kWho, kExitUsage, "--histogram draws one key, and " + std::to_string(counted.size())
                                                  + " match: name one with --signature and --code (and --node)");
        int drawn = Histogram(options, counted.front());
        // A failure in drawing comes first; otherwise the status gathered from the nodes is
        // returned. If one of three nodes could not be asked, the others are still shown and the
        // exit code is kExitUnavailable.
        return drawn != kExitOk ? drawn : status;
    }
    int listed = List(options, counted);
    return listed != kExitOk ? listed : status;
}

} // namespace

void RegisterStatsCommand(CLI::App& app)
{
    CLI::App* stats = app.add_subcommand("stats", "Show what the relay daemon counted since it started: per node, "
                                                  "server signature and request code, the requests, their rate, "
                                                  "errors, those in flight and round-trip times");
    // Options live as long as the tool's command line, which is the whole run.
    static StatsOptions* options = new StatsOptions;
    CLI::Option* node = stats->add_option("--node", options->node, "Ask what this node's relay daemon counted");
    CLI::Option* all = stats->add_flag("--all-nodes", options->allNodes,
                                       "Ask every node whose daemon answers now (over NATS)");
    // Giving both is refused while the command line is parsed, so Stats never has to choose
    // between them.
    node->excludes(all);
    stats->add_option("--signature", options->signature,
                      "Only the servers whose signatures match this pattern (*, ?, [...]; case aside)");
    stats->add_option("--code", options->code, "Only the requests with this command code: 'FACT', FACT or a number");
    stats->add_flag("--histogram", options->histogram,
                    "Draw how the round trips of the one key left are spread, as bars");
    // The default shown in the help is taken from the field itself, so changing it in StatsOptions
    // is enough. A window of 0 is allowed, whereas the timeout below must be greater than 0.
    stats->add_option("--window", options->window, "Seconds to collect the daemons' answers with --all-nodes")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 10.0));
    stats->add_option("--timeout", options->timeout, "Seconds to wait for each daemon's answer")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    AddListingOptions(stats, &options->listing);
    stats->callback([] { ExitStatus() = Stats(*options); });
}

} // namespace kivel::tool
