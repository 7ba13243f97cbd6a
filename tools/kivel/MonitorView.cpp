/*
 * Turns the daemon's event messages into lines for a terminal or JSON objects for programs.
 * MonitorEvent::From unpacks a message, MonitorFilter::Passes decides whether it is shown, and
 * MonitorView::Line renders it, handing over to JsonLine in JSON mode. Both renderings take the
 * outcome from GetOutcome and cut bodies with CutText, so they agree on what failed and on the
 * limit. The view keeps column widths that grow as lines are made, so the order of calls shapes
 * the layout: Legend uses the widths of the moment and belongs before the first Line.
 */
#include "MonitorView.h"

#include <algorithm>
#include <ctime>
#include <fnmatch.h>

#include <AppDefs.h>
#include <fmt/format.h>

#include "FourCC.h"
#include "MessageText.h"
#include "Output.h"
#include "RelayProtocol.h"

namespace kivel::tool {

namespace {

// The order is shared by kHeaders, kFirstWidths and the cells built in Line, so a new column needs
// an entry at the same place in each. kColumns stays last because it is the count.
enum Column { kTime, kClient, kNode, kSignature, kRequest, kElapsed, kOutcome, kColumns };

constexpr const char* kHeaders[kColumns] = {"TIME", "CLIENT", "NODE", "SIGNATURE", "REQUEST", "ELAPSED", "OUTCOME"};
// Wide enough for the usual values, so that the first lines already line up.
constexpr size_t kFirstWidths[kColumns] = {15, 6, 9, 32, 6, 8, 0};

std::string TimeText(int64 micros)
{
    // The time is split in two: 1700000000123456 gives 1700000000 whole seconds for the calendar
    // and 123456 for the six digits after the point.
    time_t seconds = static_cast<time_t>(micros / 1000000);
    tm local;
    ::localtime_r(&seconds, &local);
    return fmt::format("{:02}:{:02}:{:02}.{:06}", local.tm_hour, local.tm_min, local.tm_sec, micros % 1000000);
}

// RFC 3339, in UTC: for programs, which should not have to know the monitor's time zone.
std::string UtcText(int64 micros)
{
    time_t seconds = static_cast<time_t>(micros / 1000000);
    tm utc;
    ::gmtime_r(&seconds, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros % 1000000);
}

// An event for node b passed on by node a reads b<-a. An empty name is shown as a pair of quotes,
// so that the column is not blank.
std::string NodeText(const MonitorEvent& event)
{
    std::string node = event.node.empty() ? "\"\"" : event.node;
    return event.from.empty() ? node : node + "<-" + event.from;
}

std::string OutcomeText(const MonitorEvent& event)
{
    switch (event.GetOutcome()) {
    case MonitorEvent::Outcome::kAnswered: return "-> " + platform::FourCCText(event.reply);
    case MonitorEvent::Outcome::kNotUnderstood: return "not understood";
    case MonitorEvent::Outcome::kDropped: return "dropped: no reply";
    case MonitorEvent::Outcome::kFailed: break;
    }
    // A failure reads "failed: ", the system's text for the status, then the daemon's reason if it
    // gave one.
    std::string text = std::string("failed: ") + status_text(event.status);
    return event.reason.empty() ? text : text + ": " + event.reason;
}

const char* OutcomeName(MonitorEvent::Outcome outcome)
{
    switch (outcome) {
    case MonitorEvent::Outcome::kAnswered: return "answered";
    case MonitorEvent::Outcome::kNotUnderstood: return "not_understood";
    case MonitorEvent::Outcome::kDropped: return "dropped";
    case MonitorEvent::Outcome::kFailed: return "failed";
    }
    return "";
}

// A pattern must match the whole text, ignoring case: "media" does not match
// "application/x-media", but "*media" does, as without FNM_PATHNAME a star also crosses slashes.
// No patterns means no match, so callers test for an empty list first.
bool AnyMatches(const std::vector<std::string>& patterns, const std::string& text)
{
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
        return ::fnmatch(pattern.c_str(), text.c_str(), FNM_CASEFOLD) == 0;
    });
}

} // namespace

MonitorEvent MonitorEvent::From(const BMessage& message)
{
    MonitorEvent event;
    // Points into the message after each lookup; the event takes copies, so it can outlive the
    // message.
    const char* text;
    message.FindInt64(relay::kEventTimeField, &event.time);
    message.FindInt64(relay::kEventElapsedField, &event.elapsed);
    message.FindInt32(relay::kEventTeamField, &event.team);
    if (message.FindString(relay::kEventNodeField, &text) == B_OK)
        event.node = text;
    if (message.FindString(relay::kEventFromNodeField, &text) == B_OK)
        event.from = text;
    if (message.FindString(relay::kEventSignatureField, &text) == B_OK)
        event.signature = text;
    if (message.FindString(relay::kEventReasonField, &text) == B_OK)
        event.reason = text;
    int32 code;
    // Four-character codes travel as int32; the cast back keeps all the bits, so a code with its
    // top bit set does not stay negative.
    if (message.FindInt32(relay::kEventWhatField, &code) == B_OK)
        event.what = static_cast<uint32>(code);
    if (message.FindInt32(relay::kEventReplyField, &code) == B_OK)
        event.reply = static_cast<uint32>(code);
    if (message.FindInt32(relay::kEventStatusField, &code) == B_OK)
        event.status = code;
    message.FindInt64(relay::kEventRequestSizeField, &event.requestSize);
    message.FindInt64(relay::kEventAnswerSizeField, &event.answerSize);
    auto body = std::make_shared<BMessage>();
    if (message.FindMessage(relay::kEventRequestField, body.get()) == B_OK) {
        event.request = std::move(body);
        // The move left body null, and the answer's lookup needs a message to fill. When there was
        // no request, the first one is still there and is used for the answer.
        body = std::make_shared<BMessage>();
    }
    if (message.FindMessage(relay::kEventAnswerField, body.get()) == B_OK)
        event.answer = std::move(body);
    return event;
}

// Status is looked at first: when the relay itself failed, the reply code has no say.
MonitorEvent::Outcome MonitorEvent::GetOutcome() const
{
    if (status != B_OK)
        return Outcome::kFailed;
    if (reply == B_NO_REPLY)
        return Outcome::kDropped;
    if (reply == B_MESSAGE_NOT_UNDERSTOOD)
        return Outcome::kNotUnderstood;
    return Outcome::kAnswered;
}

// The options narrow each other, while the patterns within one list are alternatives. An option
// not given lets everything through.
bool MonitorFilter::Passes(const MonitorEvent& event) const
{
    if (!signatures.empty() && !AnyMatches(signatures, event.signature))
        return false;
    // Either end of a passed-on request may match. Without a sending node that side is skipped, or
    // a pattern that matches empty text would let the event in.
    if (!nodes.empty() && !AnyMatches(nodes, event.node) && (event.from.empty() || !AnyMatches(nodes, event.from)))
        return false;
    if (failedOnly && event.GetOutcome() == MonitorEvent::Outcome::kAnswered)
        return false;
    // A negative limit means none was set. The limit is turned into microseconds and must be
    // exceeded: with 1.5 ms, an event of 1500 us is held back and one of 1501 passes.
    if (slowerThanMs >= 0 && !(static_cast<double>(event.elapsed) > slowerThanMs * 1000.0))
        return false;
    return true;
}

std::string CutText(const std::string& text, size_t limit, bool* cut)
{
    *cut = limit != 0 && text.size() > limit;
    if (!*cut)
        return text;
    size_t end = limit;
    // Steps back over UTF-8 continuation bytes so that no character is split. For "aé", the bytes
    // 61 C3 A9, a limit of 2 lands on A9, moves back to C3 and keeps just "a". Reading text[end]
    // is in range because the text is longer than the limit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

namespace {

// What the daemon passed on of one body: the message, or only its size, or nothing.
struct Body {
    const char* name;
    // Borrowed from the event, which must outlive this; null when the daemon sent no contents.
    const BMessage* message;
    int64 size;
};

std::string Indented(const std::string& text)
{
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // Each piece keeps its own newline; the check after the loop adds one only where the last
        // line lacks it.
        end = end == std::string::npos ? text.size() : end + 1;
        out += "    " + text.substr(start, end - start);
        start = end;
    }
    if (!out.empty() && out.back() != '\n')
        out += '\n';
    return out;
}

} // namespace

std::string MonitorView::BodiesText(const MonitorEvent& event) const
{
    std::string out;
    for (const Body& body : {Body{"request", event.request.get(), event.requestSize},
                             Body{"answer", event.answer.get(), event.answerSize}}) {
        if (body.message == nullptr) {
            // Without contents, the size tells the cases apart: negative means none was recorded,
            // anything else is the size of a body that was held back.
            if (body.size < 0)
                out += fmt::format("    {}: not kept (the monitor came while it was on its way)\n", body.name);
            else
                out += fmt::format("    {}: {} bytes, more than the relay daemon shows monitors\n", body.name,
                                   body.size);
            continue;
        }
        std::string whole = MessageText(*body.message);
        bool cut;
        std::string shown = CutText(whole, fBodyLimit, &cut);
        out += fmt::format("    {}: ", body.name);
        // The first line follows the name, so its indent is dropped. This needs shown to be
        // non-empty, as substr throws past the end; the text starts with "BMessage(", so even a
        // limit of 1 leaves a letter.
        out += Indented(shown).substr(4);
        if (cut)
            out += fmt::format("    [cut: {} of {} bytes shown]\n", shown.size(), whole.size());
    }
    return out;
}

std::string ElapsedText(int64 micros)
{
    if (micros < 1000)
        return fmt::format("{} us", micros);
    // Switched a unit up where three digits would round to 1000.
    double milliseconds = static_cast<double>(micros) / 1e3;
    // 999400 us prints as "999 ms", but 999700 us goes on to the next unit and prints as "1 s".
    if (milliseconds < 999.5)
        return fmt::format("{:.3g} ms", milliseconds);
    double seconds = static_cast<double>(micros) / 1e6;
    if (seconds < 999.5)
        return fmt::format("{:.3g} s", seconds);
    // Whole seconds from here on: an hour is "3600 s", where three significant digits would turn
    // to exponent form.
    return fmt::format("{:.0f} s", seconds);
}

MonitorView::MonitorView(bool json, bool colour)
    : fJson(json), fColour(colour && !json), fWidths(kColumns)
{
    // No column starts narrower than its header, or the padding in Legend would go below zero.
    // REQUEST, with seven letters, overrides its first width of 6.
    for (int column = 0; column < kColumns; ++column)
        fWidths[column] = std::max(kFirstWidths[column], std::string_view(kHeaders[column]).size());
}

std::string MonitorView::Legend() const
{
    std::string line;
    for (int column = 0; column < kColumns; ++column) {
        std::string header = kHeaders[column];
        size_t width = fWidths[column];
        // Set to the right, as the times below it are. The last column gets no padding, so lines
        // carry no trailing spaces.
        if (column == kElapsed)
            line += std::string(width - header.size(), ' ') + header;
        else if (column == kOutcome)
            line += header;
        else
            line += header + std::string(width - header.size(), ' ');
        if (column + 1 < kColumns)
            line += "  ";
    }
    return fColour ? std::string(style::kBold) + line + style::kReset + "\n" : line + "\n";
}

std::string MonitorView::Line(const MonitorEvent& event)
{
    if (fJson)
        return JsonLine(event);
    const std::string cells[kColumns] = {TimeText(event.time),
                                         event.team < 0 ? "?" : std::to_string(event.team),
                                         NodeText(event),
                                         event.signature.empty() ? "\"\"" : event.signature,
                                         platform::FourCCText(event.what),
                                         ElapsedText(event.elapsed),
                                         OutcomeText(event)};
    std::string line;
    for (int column = 0; column < kColumns; ++column) {
        const std::string& cell = cells[column];
        // Widened before the padding is worked out, so the subtraction cannot wrap. A signature of
        // 40 bytes takes its column from 32 to 40 for this and later lines; those already printed
        // stay as they are.
        fWidths[column] = std::max(fWidths[column], cell.size());
        const std::string padding(fWidths[column] - cell.size(), ' ');
        if (column == kElapsed)
            line += padding + cell;
        else if (column == kOutcome)
            line += cell;
        else
            line += cell + padding;
        if (column + 1 < kColumns)
            line += "  ";
    }
    // Kept apart from the line, so that the colour covers the line alone and is reset before its
    // newline.
    std::string bodies = fBodies ? BodiesText(event) : std::string();
    if (!fColour)
        return line + "\n" + bodies;
    switch (event.GetOutcome()) {
    case MonitorEvent::Outcome::kFailed: return std::string(style::kFailure) + line + style::kReset + "\n" + bodies;
    case MonitorEvent::Outcome::kDropped:
    case MonitorEvent::Outcome::kNotUnderstood:
        return std::string(style::kWarning) + line + style::kReset + "\n" + bodies;
    case MonitorEvent::Outcome::kAnswered: break;
    }
    return line + "\n" + bodies;
}

// Absent values are written as null, not left out, so the keys are the same for each event; only
// showing bodies adds more.
std::string MonitorView::JsonLine(const MonitorEvent& event) const
{
    JsonWriter json;
    json.BeginObject()
        .Member("time", UtcText(event.time))
        .IntMember("time_us", event.time)
        .Key("client_team");
    if (event.team < 0)
        json.Null();
    else
        json.Int(event.team);
    json.Member("node", event.node).Key("from");
    if (event.from.empty())
        json.Null();
    else
        json.String(event.from);
    json.Member("signature", event.signature)
        .Member("request", platform::FourCCText(event.what, platform::FourCCForm::kBare))
        .IntMember("request_code", event.what)
        .Member("outcome", OutcomeName(event.GetOutcome()))
        .Member("reply", platform::FourCCText(event.reply, platform::FourCCForm::kBare))
        .IntMember("reply_code", event.reply)
        .IntMember("status", event.status)
        .Member("status_text", status_text(event.status))
        .Key("reason");
    if (event.reason.empty())
        json.Null();
    else
        json.String(event.reason);
    json.IntMember("elapsed_us", event.elapsed);
    if (fBodies) {
        for (const Body& body : {Body{"request", event.request.get(), event.requestSize},
                                 Body{"answer", event.answer.get(), event.answerSize}}) {
            std::string name = body.name;
            bool textCut = false, messageCut = false;
            std::string text, message;
            if (body.message != nullptr) {
                text = CutText(MessageText(*body.message), fBodyLimit, &textCut);
                // Written on its own first, because its length decides whether it goes in at all;
                // Raw then places the finished text.
                JsonWriter object;
                WriteMessageJson(object, *body.message);
                // A JSON object cut short is no JSON: one longer than the cut is left out.
                messageCut = fBodyLimit != 0 && object.Text().size() > fBodyLimit;
                if (!messageCut)
                    message = object.Text();
            }
            json.Key(name + "_size");
            if (body.size < 0)
                json.Null();
            else
                json.Int(body.size);
            json.Key(name + "_text");
            if (body.message == nullptr)
                json.Null();
            else
                json.String(text);
            json.Key(name + "_message");
            if (message.empty())
                json.Null();
            else
                json.Raw(message);
            // True when something was held back: by the daemon, if there is a size but no
            // contents, or by the limit. With a limit of 4096, a text of 3000 bytes and an object
            // of 5000 give the full text, a null message and true.
            json.BoolMember(name + "_truncated", body.message == nullptr ? body.size >= 0 : textCut || messageCut);
        }
    }
    json.EndObject();
    return json.Text() + "\n";
}

} // namespace kivel::tool
