/*
 * Asks relay daemons for their statistics and turns the answers into plain structures, with
 * helpers for matching and showing codes and times. AskStats builds a request, sends it through
 * AskDaemon and has ReadStatsReply unpack the result; AskNodeNames uses the same path to learn
 * which nodes there are. Both report failure by returning false with a sentence in problem. Fields
 * missing from a reply leave zeros or empty strings and do not fail the call.
 */
#include "StatsQuery.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include <Messenger.h>

#include "DaemonQuery.h"
#include "FourCC.h"
#include "RelayProtocol.h"

namespace kivel::tool {

namespace {

// An absent field reads as 0, so a caller cannot tell it from a counted zero.
int64 Int64Of(const BMessage& message, const char* name, int32 index = 0)
{
    int64 value = 0;
    message.FindInt64(name, index, &value);
    return value;
}

} // namespace

int64 StatsRow::Errors() const
{
    int64 all = 0;
    for (const auto& [status, count] : errors)
        all += count;
    return all;
}

bool ReadStatsReply(const BMessage& reply, StatsReport* report)
{
    // The message code is tested before anything is stored, so a reply of another kind leaves the
    // report untouched.
    if (reply.what != relay::kStatsReply)
        return false;
    const char* text = "";
    if (reply.FindString(relay::kStatsDaemonField, &text) == B_OK)
        report->daemon = text;
    report->started = Int64Of(reply, relay::kStatsStartedField);
    report->enabled = false;
    reply.FindBool(relay::kStatsEnabledField, &report->enabled);
    BMessage found;
    // Rows are repeated values of one field, read by index until there is no further one.
    for (int32 i = 0; reply.FindMessage(relay::kStatsRowField, i, &found) == B_OK; ++i) {
        StatsRow row;
        if (found.FindString(relay::kStatsNodeField, &text) == B_OK)
            row.node = text;
        if (found.FindString(relay::kStatsSignatureField, &text) == B_OK)
            row.signature = text;
        int32 code = 0;
        found.FindInt32(relay::kStatsCodeField, &code);
        // Messages carry the code as a signed integer; the cast restores the same 32 bits.
        row.code = static_cast<uint32>(code);
        found.FindBool(relay::kStatsOverflowField, &row.overflow);
        row.requests = Int64Of(found, relay::kStatsRequestsField);
        row.answers = Int64Of(found, relay::kStatsAnswersField);
        row.notUnderstood = Int64Of(found, relay::kStatsNotUnderstoodField);
        row.inFlight = Int64Of(found, relay::kStatsInFlightField);
        row.bytesIn = Int64Of(found, relay::kStatsBytesInField);
        row.bytesOut = Int64Of(found, relay::kStatsBytesOutField);
        int32 status;
        // Statuses and counts are two parallel fields joined by index: the count at e belongs to
        // the status at e. The buckets below are put together from three fields in the same way.
        for (int32 e = 0; found.FindInt32(relay::kStatsErrorStatusField, e, &status) == B_OK; ++e)
            row.errors.emplace_back(status, Int64Of(found, relay::kStatsErrorCountField, e));
        row.finished = Int64Of(found, relay::kStatsFinishedField);
        row.min = Int64Of(found, relay::kStatsMinField);
        row.p50 = Int64Of(found, relay::kStatsP50Field);
        row.p90 = Int64Of(found, relay::kStatsP90Field);
        row.p99 = Int64Of(found, relay::kStatsP99Field);
        row.max = Int64Of(found, relay::kStatsMaxField);
        row.sum = Int64Of(found, relay::kStatsSumField);
        int64 low;
        for (int32 b = 0; found.FindInt64(relay::kStatsBucketLowField, b, &low) == B_OK; ++b)
            row.buckets.push_back({low, Int64Of(found, relay::kStatsBucketHighField, b),
                                   Int64Of(found, relay::kStatsBucketCountField, b)});
        report->rows.push_back(std::move(row));
    }
    return true;
}

bool AskStats(const std::string& node, const std::string& glob, bigtime_t timeout, StatsReport* report,
              std::string* problem, bool* unavailable)
{
    BMessage request(relay::kStatsRequest);
    // An empty node or pattern is left out of the request altogether, not sent as an empty string.
    if (!node.empty())
        request.AddString(relay::kStatsNodeField, node.c_str());
    if (!glob.empty())
        request.AddString(relay::kStatsGlobField, glob.c_str());
    BMessage reply;
    if (!AskDaemon(&request, &reply, timeout, problem, unavailable))
        return false;
    if (!ReadStatsReply(reply, report)) {
        *problem = "the relay daemon answered " + relay::CodeText(reply.what) + ", not its statistics";
        return false;
    }
    return true;
}

bool AskNodeNames(bigtime_t window, std::vector<std::string>* nodes, std::string* problem)
{
    BMessage request(relay::kNodesRequest);
    request.AddInt64(relay::kNodesWindowField, window);
    BMessage reply;
    // The daemon collects names for the whole window before it answers, so the wait is ten seconds
    // longer: a window of 500000 allows 10500000 microseconds.
    if (!AskDaemon(&request, &reply, window + 10000000, problem, nullptr))
        return false;
    BMessage daemon;
    for (int32 i = 0; reply.FindMessage(relay::kNodeDaemonField, i, &daemon) == B_OK; ++i) {
        const char* name = "";
        // Several daemons may answer for one node; its statistics are asked once.
        if (daemon.FindString(relay::kNodeNameField, &name) == B_OK
            && std::find(nodes->begin(), nodes->end(), name) == nodes->end())
            nodes->push_back(name);
    }
    return true;
}

// Puts a backslash before each character with a meaning in patterns, so that the text matches only
// itself: a*b becomes a\*b. The backslash is escaped too.
std::string LiteralGlob(const std::string& text)
{
    std::string glob;
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
            glob += '\\';
        glob += c;
    }
    return glob;
}

// Accepts a code in its bare printed form, as four characters with or without single quotes, or as
// a number.
bool NamesCode(const std::string& text, uint32 code)
{
    std::string bare = text;
    if (bare.size() == 6 && bare.front() == '\'' && bare.back() == '\'')
        bare = bare.substr(1, 4);
    if (bare == platform::FourCCText(code, platform::FourCCForm::kBare))
        return true;
    if (bare.size() == 4) {
        uint32 value = 0;
        // Packs the four bytes with the first one highest, as RequestCode does for type
        // identifiers. Text such as 1234 fits here and as a number, so it can name either code.
        for (unsigned char c : bare)
            value = (value << 8) | c;
        if (value == code)
            return true;
    }
    errno = 0;
    char* end = nullptr;
    // Base 0 accepts decimal, 0x for hexadecimal and a leading 0 for octal. The original text is
    // parsed, so quoted digits are not taken as a number.
    unsigned long long number = std::strtoull(text.c_str(), &end, 0);
    // Refuses overflow, text without digits, trailing characters and a leading minus, which
    // strtoull would wrap round. The comparison is in 64 bits, so 4294967297 does not pass for 1.
    return errno == 0 && end != text.c_str() && *end == '\0' && text[0] != '-' && number == code;
}

// Picks the unit by size and keeps three significant digits from milliseconds on: 999 gives
// "999us", 1500 gives "1.5ms" and 2345678 gives "2.35s".
std::string DurationText(int64 micros)
{
    char text[32];
    if (micros < 1000)
        std::snprintf(text, sizeof text, "%" PRId64 "us", micros);
    else if (micros < 1000000)
        std::snprintf(text, sizeof text, "%.3gms", static_cast<double>(micros) / 1e3);
    else
        std::snprintf(text, sizeof text, "%.3gs", static_cast<double>(micros) / 1e6);
    return text;
}

} // namespace kivel::tool
