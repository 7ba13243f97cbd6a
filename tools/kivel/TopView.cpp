/*
 * Turns successive statistics readings into the text of one screen, keeping no state between calls
 * and writing nothing to the terminal itself. TopRates compares a reading with the earlier one its
 * caller kept and returns rows with rates; the caller gathers the rows of the nodes it asked and
 * orders them with SortByRate. TopFrame then lays them out as lines of styled spans within the
 * width and height of the layout, and RenderFrame joins those into one string with escape
 * sequences. Styles stay apart from the text until that last step, so widths are measured on the
 * text alone.
 */
#include "TopView.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <tuple>

#include "FourCC.h"
#include "Output.h"

namespace kivel::tool {

namespace {

// Keys are matched across readings by all that names them.
using Key = std::tuple<std::string, std::string, uint32, bool>;

// The overflow flag is part of the key, so the row for keys past the cap never matches an ordinary
// row with the same node, signature and code.
Key KeyOf(const StatsRow& row)
{
    return {row.node, row.signature, row.code, row.overflow};
}

// The bytes the character at the start of `text` takes: its UTF-8 sequence, or one stray byte.
size_t CharacterLength(std::string_view text)
{
    // `text` must not be empty. The lead byte gives the length: 0xe2, which begins "…", shifted
    // right by four is 0xe, so 3. A sequence cut short or broken counts as one byte, so CutToWidth
    // still moves forward on malformed text.
    const auto lead = static_cast<unsigned char>(text[0]);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 1;
    if (length > text.size())
        return 1;
    for (size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80)
            return 1;
    }
    return length;
}

const char* Escape(TopStyle style)
{
    // The parameter does not hide the `style::` scope, because a name before `::` is not looked up
    // among variables.
    switch (style) {
    case TopStyle::kHeader:
        return style::kBold;
    case TopStyle::kWarning:
        return style::kWarning;
    case TopStyle::kFailure:
        return style::kFailure;
    case TopStyle::kDim:
        return style::kDim;
    case TopStyle::kPlain:
        break;
    }
    return "";
}

// The shortest a signature is made to fit, and the mark of one shortened.
constexpr size_t kLeastSignature = 12;
constexpr std::string_view kShortened = "…";

// The width is in screen columns, not bytes, so text outside ASCII lines up too. Text already as
// wide or wider comes back whole; shortening it is left to the caller.
std::string Pad(const std::string& text, size_t width, bool right)
{
    size_t used = DisplayWidth(text);
    if (used >= width)
        return text;
    std::string padding(width - used, ' ');
    return right ? padding + text : text + padding;
}

} // namespace

// Without new requests there is no share, and -1 says so: TopShareText shows it as "-" and
// ErrorShareStyle leaves it plain, while a true 0 reads "0.0%".
double TopRow::ErrorShare() const
{
    return newRequests > 0 ? static_cast<double>(newErrors) / static_cast<double>(newRequests) : -1.0;
}

std::vector<TopRow> TopRates(const TopReading* before, const TopReading& now)
{
    std::map<Key, const StatsRow*> earlier;
    int64 since = now.started;
    // Counts can be subtracted only within one run of the same daemon. On a first reading, or
    // after a restart, the map stays empty and rates are averages since the daemon's start: 600
    // requests in 300 s give 2/s. If the next reading 2 s later has 610, the rate is 10 / 2 = 5/s.
    if (before != nullptr && before->started == now.started && before->daemon == now.daemon) {
        since = before->at;
        for (const StatsRow& row : before->rows)
            earlier[KeyOf(row)] = &row;
    }
    const double seconds = static_cast<double>(now.at - since) / 1e6;
    std::vector<TopRow> rows;
    for (const StatsRow& row : now.rows) {
        TopRow top;
        top.daemon = now.daemon;
        top.node = row.node;
        top.signature = row.signature;
        top.code = row.code;
        top.overflow = row.overflow;
        top.requests = row.requests;
        top.inFlight = row.inFlight;
        top.p50 = row.finished > 0 ? row.p50 : 0;
        top.p99 = row.finished > 0 ? row.p99 : 0;
        top.newRequests = row.requests;
        top.newErrors = row.Errors();
        if (auto found = earlier.find(KeyOf(row)); found != earlier.end()) {
            // Counters only grow while a daemon runs; one that went back is taken from zero.
            top.newRequests = std::max<int64>(row.requests - found->second->requests, 0);
            top.newErrors = std::max<int64>(row.Errors() - found->second->Errors(), 0);
        }
        // An error may answer a request counted in an earlier reading, so errors can outnumber new
        // requests; the cap keeps the share at 100% or less.
        top.newErrors = std::min(top.newErrors, top.newRequests);
        // Both times come from the wall clock, which can be set back; a span of zero or less gives
        // rate 0 instead of a negative or infinite one.
        top.rate = seconds > 0 ? static_cast<double>(top.newRequests) / seconds : 0.0;
        rows.push_back(std::move(top));
    }
    return rows;
}

void SortByRate(std::vector<TopRow>* rows)
{
    std::stable_sort(rows->begin(), rows->end(), [](const TopRow& a, const TopRow& b) {
        if (a.rate != b.rate)
            return a.rate > b.rate;
        if (a.requests != b.requests)
            return a.requests > b.requests;
        // Idle rows all have rate 0, so the names settle what is still equal and keep rows from
        // trading places between screens.
        return std::tie(a.daemon, a.node, a.signature, a.code, a.overflow)
               < std::tie(b.daemon, b.node, b.signature, b.code, b.overflow);
    });
}

TopStyle ErrorShareStyle(double share)
{
    if (share >= kFailingShare)
        return TopStyle::kFailure;
    return share > 0 ? TopStyle::kWarning : TopStyle::kPlain;
}

TopStyle P99Style(int64 micros)
{
    if (micros >= kVerySlowP99)
        return TopStyle::kFailure;
    return micros >= kSlowP99 ? TopStyle::kWarning : TopStyle::kPlain;
}

std::string TopRateText(double rate)
{
    char text[32];
    std::snprintf(text, sizeof text, rate < 10 ? "%.2f" : "%.1f", rate);
    return text;
}

std::string TopShareText(double share)
{
    if (share < 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", share * 100);
    return text;
}

std::string TopDurationText(int64 micros)
{
    return micros <= 0 ? "-" : DurationText(micros);
}

std::string CutToWidth(std::string_view text, size_t width)
{
    std::string cut;
    size_t used = 0;
    while (!text.empty()) {
        size_t length = CharacterLength(text);
        size_t columns = DisplayWidth(text.substr(0, length));
        // A character is taken whole or not at all, so the result may be narrower than asked: a
        // two-column character is dropped when one column is left.
        if (used + columns > width)
            break;
        cut.append(text.substr(0, length));
        used += columns;
        text.remove_prefix(length);
    }
    return cut;
}

std::string LineText(const TopLine& line)
{
    std::string text;
    for (const TopSpan& span : line)
        text += span.text;
    return text;
}

std::vector<TopLine> TopFrame(const std::vector<TopRow>& rows, const TopLayout& layout)
{
    struct Column {
        std::string header;
        bool right;
        bool shrinks = false;
    };
    std::vector<Column> columns;
    if (layout.daemonColumn)
        columns.push_back({"DAEMON", false});
    for (Column column : std::vector<Column>{{"NODE", false},
                                             {"SIGNATURE", false, true},
                                             {"CODE", false},
                                             {"RATE/S", true},
                                             {"ERR%", true},
                                             {"INFLIGHT", true},
                                             {"P50", true},
                                             {"P99", true},
                                             {"REQUESTS", true}})
        columns.push_back(column);

    // Cells are pushed in the order of `columns`, since widths, alignment and shrinking are looked
    // up by index; a new column needs its cell at the same place here.
    std::vector<std::vector<TopSpan>> cells;
    for (const TopRow& row : rows) {
        std::vector<TopSpan> line;
        if (layout.daemonColumn)
            line.push_back({row.daemon});
        line.push_back({row.overflow ? std::string("*") : row.node});
        line.push_back({row.overflow ? std::string("(keys past the cap)") : row.signature,
                        row.overflow ? TopStyle::kDim : TopStyle::kPlain});
        line.push_back({row.overflow ? std::string("*") : platform::FourCCText(row.code, platform::FourCCForm::kBare)});
        line.push_back({TopRateText(row.rate)});
        line.push_back({TopShareText(row.ErrorShare()), ErrorShareStyle(row.ErrorShare())});
        line.push_back({std::to_string(row.inFlight)});
        line.push_back({TopDurationText(row.p50)});
        line.push_back({TopDurationText(row.p99), P99Style(row.p99)});
        line.push_back({std::to_string(row.requests)});
        cells.push_back(std::move(line));
    }

    // Each column as wide as its widest cell, the signatures narrower when the whole is too wide.
    std::vector<size_t> widths;
    size_t total = 0;
    for (size_t c = 0; c < columns.size(); ++c) {
        size_t width = DisplayWidth(columns[c].header);
        for (const auto& line : cells)
            width = std::max(width, DisplayWidth(line[c].text));
        widths.push_back(width);
        total += width + (c > 0 ? 2 : 0);
    }
    for (size_t c = 0; c < columns.size(); ++c) {
        if (columns[c].shrinks && total > layout.width && widths[c] > kLeastSignature) {
            // Takes only what is too much, and stops at the least width. With a total of 100 on an
            // 80-column screen, a 40-wide signature column shrinks to 20; a 25-wide one shrinks to
            // 12, leaving 87, and `fit` cuts the other 7 from the end of each line.
            size_t spare = std::min(total - layout.width, widths[c] - kLeastSignature);
            widths[c] -= spare;
            total -= spare;
            for (auto& line : cells) {
                if (DisplayWidth(line[c].text) > widths[c]) {
                    line[c].text
                        = CutToWidth(line[c].text, widths[c] - DisplayWidth(kShortened)) + std::string(kShortened);
                }
            }
        }
    }

    auto compose = [&](const std::vector<TopSpan>& spans) {
        TopLine line;
        for (size_t c = 0; c < spans.size(); ++c) {
            if (c > 0)
                line.push_back({"  "});
            // A left-aligned last column needs no padding, as nothing follows it.
            bool last = c + 1 == spans.size();
            line.push_back({last && !columns[c].right ? spans[c].text : Pad(spans[c].text, widths[c], columns[c].right),
                            spans[c].style});
        }
        return line;
    };
    // No line wider than the screen: what passes the width is cut, styles kept.
    auto fit = [&](TopLine line) {
        TopLine fitted;
        size_t left = layout.width;
        for (TopSpan& span : line) {
            if (left == 0)
                break;
            size_t width = DisplayWidth(span.text);
            if (width > left) {
                span.text = CutToWidth(span.text, left);
                width = DisplayWidth(span.text);
            }
            left -= width;
            fitted.push_back(std::move(span));
        }
        return fitted;
    };

    std::vector<TopLine> frame;
    if (layout.height == 0)
        return frame;
    frame.push_back(fit({{layout.title, TopStyle::kHeader}}));
    if (layout.height == 1)
        return frame;
    std::vector<TopSpan> headers;
    for (const Column& column : columns)
        headers.push_back({column.header, TopStyle::kHeader});
    frame.push_back(fit(compose(headers)));
    // Title and headers take two lines; the early returns above keep this subtraction from
    // wrapping below zero.
    size_t room = layout.height - 2;
    if (rows.empty() && room > 0) {
        frame.push_back(fit({{"(nothing counted yet)", TopStyle::kDim}}));
        return frame;
    }
    // When the rows do not fit, one line is kept for the "more" note: height 24 leaves room for
    // 22, so 30 rows show 21 and "(9 more)".
    size_t shown = rows.size() <= room ? rows.size() : (room > 0 ? room - 1 : 0);
    for (size_t r = 0; r < shown; ++r)
        frame.push_back(fit(compose(cells[r])));
    if (shown < rows.size() && room > 0)
        frame.push_back(fit({{"(" + std::to_string(rows.size() - shown) + " more)", TopStyle::kDim}}));
    return frame;
}

std::string RenderFrame(const std::vector<TopLine>& frame, bool colour)
{
    // Moves to the top left without clearing first, so the new frame is drawn over the old one and
    // no blank screen shows in between; what a taller earlier frame left below is erased at the
    // end.
    std::string text = "\033[H";
    for (size_t l = 0; l < frame.size(); ++l) {
        for (const TopSpan& span : frame[l]) {
            const char* escape = Escape(span.style);
            if (colour && *escape != '\0')
                text += escape + span.text + style::kReset;
            else
                text += span.text;
        }
        text += "\033[K";
        // No line ends after the last one: a screen filled to its last line does not scroll.
        if (l + 1 < frame.size())
            text += "\r\n";
    }
    text += "\033[J";
    return text;
}

} // namespace kivel::tool
