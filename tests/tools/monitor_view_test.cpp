// What `kivel monitor` shows of the daemon's events, tried on events made here: filters,
// columns, the node a request came from, colour, JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <AppDefs.h>
#include <Message.h>

#include "MessageText.h"
#include "MonitorView.h"
#include "Output.h"
#include "RelayProtocol.h"

namespace {

using namespace kivel::tool;
namespace relay = kivel::relay;

// True wherever the part stands in the text, the start included. The tests put newlines or commas
// round a part to tie it to its place.
bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

constexpr int64 kNoon = 1717243200000000; // 2024-06-01T12:00:00Z

// The defaults are a request to this machine that was answered in 250 us, so a test sets just the
// fields it is about. A null from or reason means that the event lacks the field, which is not the
// same as an empty string.
struct EventFields {
    const char* signature = "application/x-vnd.test-echo";
    const char* node = "localhost";
    const char* from = nullptr;
    uint32 what = 'ECHO';
    uint32 reply = 'ECHR';
    status_t status = B_OK;
    const char* reason = nullptr;
    int64 elapsed = 250;
    int32 team = 4242;
};

// Packs the fields into a message under the relay's own field names, in the form
// MonitorEvent::From reads.
BMessage Event(const EventFields& fields)
{
    BMessage event(relay::kMonitorEvent);
    // The odd microseconds let the tests see the fraction of a second: the time is shown as
    // 12:00:00.123456.
    event.AddInt64(relay::kEventTimeField, kNoon + 123456);
    event.AddInt32(relay::kEventTeamField, fields.team);
    event.AddString(relay::kEventNodeField, fields.node);
    if (fields.from != nullptr)
        event.AddString(relay::kEventFromNodeField, fields.from);
    event.AddString(relay::kEventSignatureField, fields.signature);
    // AddInt32 takes a signed number and the codes are unsigned. The cast keeps the bits, and the
    // reading test below gets the same code back.
    event.AddInt32(relay::kEventWhatField, static_cast<int32>(fields.what));
    event.AddInt32(relay::kEventReplyField, static_cast<int32>(fields.reply));
    event.AddInt32(relay::kEventStatusField, fields.status);
    if (fields.reason != nullptr)
        event.AddString(relay::kEventReasonField, fields.reason);
    event.AddInt64(relay::kEventElapsedField, fields.elapsed);
    return event;
}

// Goes by way of the message instead of filling a MonitorEvent directly, so the tests of filters
// and views depend on the reading as well.
MonitorEvent Make(const EventFields& fields)
{
    return MonitorEvent::From(Event(fields));
}

// A failure as the daemon reports it: its own error code in place of the program's reply, with a
// status and a reason beside it. Filters, columns, colours and JSON are all tried on this one.
EventFields Failed()
{
    EventFields fields;
    fields.node = "elsewhere";
    fields.reply = relay::kErrorReply;
    fields.status = relay::kUnknownNodeStatus;
    fields.reason = "unknown node \"elsewhere\"";
    return fields;
}

TEST(MonitorEvent, ReadsEveryFieldAndTellsTheOutcome)
{
    EventFields fields;
    fields.from = "A";
    MonitorEvent event = Make(fields);
    EXPECT_EQ(event.time, kNoon + 123456);
    EXPECT_EQ(event.team, 4242);
    EXPECT_EQ(event.node, "localhost");
    EXPECT_EQ(event.from, "A");
    EXPECT_EQ(event.signature, "application/x-vnd.test-echo");
    // A literal of four characters is an int, so it is made unsigned like the field it is compared
    // with.
    EXPECT_EQ(event.what, uint32('ECHO'));
    EXPECT_EQ(event.elapsed, 250);
    // The reply 'ECHR' is none of the codes with a meaning of their own, so it counts as an
    // answer.
    EXPECT_EQ(event.GetOutcome(), MonitorEvent::Outcome::kAnswered);

    // These two differ from the defaults in the reply alone and keep the status B_OK: the outcome
    // has to come from the reply code.
    EventFields dropped, notUnderstood;
    dropped.reply = B_NO_REPLY;
    notUnderstood.reply = B_MESSAGE_NOT_UNDERSTOOD;
    EXPECT_EQ(Make(dropped).GetOutcome(), MonitorEvent::Outcome::kDropped);
    EXPECT_EQ(Make(notUnderstood).GetOutcome(), MonitorEvent::Outcome::kNotUnderstood);
    EXPECT_EQ(Make(Failed()).GetOutcome(), MonitorEvent::Outcome::kFailed);

    // An event without the fields (a daemon of another version) reads as defaults.
    MonitorEvent empty = MonitorEvent::From(BMessage(relay::kMonitorEvent));
    // A team that is not known is -1, which the JSON view below writes as null.
    EXPECT_EQ(empty.team, -1);
    EXPECT_TRUE(empty.from.empty());
}

TEST(MonitorFilter, LetsThroughWhatEveryFilterAccepts)
{
    // The order of the events in the array is the order of the columns in the table: fast, slow,
    // remote, dropped, failed.
    EventFields fast, slow, remote, dropped;
    // 999 and 1001 lie on either side of the limit of 1 ms. The other events keep the default of
    // 250.
    fast.elapsed = 999;
    slow.elapsed = 1001;
    remote.node = "B";
    remote.from = "A";
    dropped.reply = B_NO_REPLY;
    const MonitorEvent events[] = {Make(fast), Make(slow), Make(remote), Make(dropped), Make(Failed())};

    // A filter is written as signatures, nodes, failures alone, and the least time in ms, where -1
    // sets no limit. An empty list accepts anything, and one match in a list is enough:
    // {"elsewhere", "B"} passes both the failed and the remote event. Between the parts all must
    // agree: "local*" with failures leaves just the dropped one, which counts as a failure too.
    struct Case {
        const char* name;
        MonitorFilter filter;
        std::vector<bool> passes; // for each of `events`
    } cases[] = {
        {"none", {}, {true, true, true, true, true}},
        {"failed", {{}, {}, true, -1}, {false, false, false, true, true}},
        {"slower than 1 ms", {{}, {}, false, 1}, {false, true, false, false, false}},
        {"slower than 0", {{}, {}, false, 0}, {true, true, true, true, true}},
        {"signature", {{"application/x-vnd.test-echo"}, {}, false, -1}, {true, true, true, true, true}},
        {"signature pattern, any case", {{"*TEST-*"}, {}, false, -1}, {true, true, true, true, true}},
        {"other signature", {{"application/x-vnd.other"}, {}, false, -1}, {false, false, false, false, false}},
        {"node it went to", {{}, {"B"}, false, -1}, {false, false, true, false, false}},
        {"node it came from", {{}, {"a"}, false, -1}, {false, false, true, false, false}},
        {"either node", {{}, {"elsewhere", "B"}, false, -1}, {false, false, true, false, true}},
        {"node and failed", {{}, {"local*"}, true, -1}, {false, false, false, true, false}},
    };
    for (const Case& c : cases) {
        // The loop runs over the events, so each case needs as many results as there are events: a
        // new event means a new column in the table.
        for (size_t i = 0; i < std::size(events); ++i)
            EXPECT_EQ(c.filter.Passes(events[i]), c.passes[i]) << c.name << ", event " << i;
    }
}

TEST(MonitorView, ColumnsLineUpUnderTheLegend)
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The time zone is set before the view writes its first time, so that kNoon reads 12:00:00
    // wherever the test runs. Of the two arguments the first chooses JSON and the second colour.
    MonitorView view(false, false);
    // Taken before any line is written, so it shows the columns at their first widths. The checks
    // below measure the lines against it.
    std::string legend = view.Legend();
    EventFields remote;
    remote.node = "B";
    remote.from = "A";
    remote.elapsed = 12345;
    std::string answered = view.Line(Make(remote));
    // The node column reads from right to left, the node that was asked first and the one that
    // asked after the arrow. 12345 us are shortened to 12.3 ms.
    EXPECT_EQ(answered, "12:00:00.123456  4242    B<-A       application/x-vnd.test-echo       'ECHO'    12.3 ms  "
                        "-> 'ECHR'\n");
    std::string failed = view.Line(Make(Failed()));
    // For a failure the outcome is the text of the status and then the reason, in place of the
    // reply's code.
    EXPECT_EQ(failed, "12:00:00.123456  4242    elsewhere  application/x-vnd.test-echo       'ECHO'     250 us  "
                      "failed: Name not found: unknown node \"elsewhere\"\n");
    for (const std::string& line : {answered, failed}) {
        EXPECT_EQ(line.find("'ECHO'"), legend.find("REQUEST")) << line;
        // Elapsed times are aligned on the right, so their ends are compared: the unit with its
        // space is 3 characters, and ELAPSED is 7. "250 us" and "12.3 ms" must both end under the
        // D.
        EXPECT_EQ(line.find(" us") != std::string::npos ? line.find(" us") + 3 : line.find(" ms") + 3,
                  legend.find("ELAPSED") + 7)
            << line;
        // An outcome begins with the '-' of "->" or the 'f' of "failed". The search starts at the
        // legend's column, as the signature has a '-' of its own further left.
        EXPECT_EQ(line.find_first_of("-f", legend.find("OUTCOME")), legend.find("OUTCOME")) << line;
    }
    // A wider value widens its column from then on.
    EventFields wide;
    wide.signature = "application/x-vnd.a-signature-longer-than-the-column";
    std::string widened = view.Line(Make(wide));
    std::string next = view.Line(Make(remote));
    // The second event is the one whose line fitted the legend before. That its request now stands
    // as far right as the wide line's shows that the view remembers the width from one line to the
    // next.
    EXPECT_EQ(widened.find("'ECHO'"), next.find("'ECHO'"));
    EXPECT_GT(next.find("'ECHO'"), legend.find("REQUEST"));
}

TEST(MonitorView, ColoursFailuresOnlyWhenAsked)
{
    EventFields dropped;
    dropped.reply = B_NO_REPLY;
    MonitorView coloured(false, true);
    // Found at position 0: the colour comes before the first character of the line.
    EXPECT_EQ(coloured.Legend().rfind(style::kBold, 0), 0u);
    EXPECT_EQ(coloured.Line(Make(Failed())).rfind(style::kFailure, 0), 0u);
    // The reset stands before the newline, so the colour ends with its own line and does not run
    // on into the next.
    EXPECT_NE(coloured.Line(Make(Failed())).find(std::string(style::kReset) + "\n"), std::string::npos);
    EXPECT_EQ(coloured.Line(Make(dropped)).rfind(style::kWarning, 0), 0u);
    // '\033' is the escape character that begins a colour sequence. An answered request has none,
    // even in a view with colour.
    EXPECT_EQ(coloured.Line(Make(EventFields{})).find('\033'), std::string::npos);

    MonitorView plain(false, false);
    for (const std::string& line : {plain.Legend(), plain.Line(Make(Failed())), plain.Line(Make(dropped))})
        EXPECT_EQ(line.find('\033'), std::string::npos) << line;
    // JSON is for programs: never coloured, whatever the terminal.
    EXPECT_EQ(MonitorView(true, true).Line(Make(Failed())).find('\033'), std::string::npos);
}

TEST(MonitorView, WritesOneJsonObjectALine)
{
    MonitorView view(true, false);
    EventFields remote;
    remote.node = "B";
    remote.from = "A";
    // The time is given twice, as text in UTC and in microseconds, and the codes as characters and
    // as numbers: 'ECHO' is 0x4543484f, or 1162037327. A missing reason is null and not left out,
    // so the members are the same for an answered request and a failed one.
    EXPECT_EQ(view.Line(Make(remote)),
              "{\"time\":\"2024-06-01T12:00:00.123456Z\",\"time_us\":1717243200123456,\"client_team\":4242,"
              "\"node\":\"B\",\"from\":\"A\",\"signature\":\"application/x-vnd.test-echo\",\"request\":\"ECHO\","
              "\"request_code\":1162037327,\"outcome\":\"answered\",\"reply\":\"ECHR\",\"reply_code\":1162037330,"
              "\"status\":0,\"status_text\":\"No error\",\"reason\":null,\"elapsed_us\":250}\n");
    EventFields unknownClient = Failed();
    unknownClient.team = -1;
    std::string failed = view.Line(Make(unknownClient));
    EXPECT_NE(failed.find("\"client_team\":null,\"node\":\"elsewhere\",\"from\":null,"), std::string::npos) << failed;
    // "kver" is the daemon's error reply, shown as its four characters like the reply of a
    // program.
    EXPECT_NE(failed.find("\"outcome\":\"failed\",\"reply\":\"kver\""), std::string::npos) << failed;
    EXPECT_NE(failed.find("\"reason\":\"unknown node \\\"elsewhere\\\"\""), std::string::npos) << failed;
    // The one newline is the line's end, so a reader can take the output apart line by line.
    EXPECT_EQ(std::count(failed.begin(), failed.end(), '\n'), 1);
}

// A cut never splits a character: what is shown stays valid UTF-8.
TEST(CutText, CutsAtTheStartOfACharacter)
{
    // The literal is split after the é because a hex escape takes in every hex digit that follows:
    // "\xA9cd" would be read as one escape. The text is 9 bytes long, and the € takes the last
    // three, so limits of 7 and 8 both fall back to 6 bytes.
    const std::string text = "ab\xC3\xA9" "cd\xE2\x82\xAC"; // "abécd€": é is two bytes, € three
    struct Case {
        size_t limit;
        std::string shown;
        bool cut;
    } cases[] = {
        {0, text, false},        {100, text, false},       {text.size(), text, false},
        {1, "a", true},          {2, "ab", true},          {3, "ab", true}, // not half an é
        {4, "ab\xC3\xA9", true}, {7, "ab\xC3\xA9" "cd", true},          // nor a part of €
        {8, "ab\xC3\xA9" "cd", true},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of what is expected, so CutText has to set it in both cases: a
        // value left untouched fails below.
        bool cut = !c.cut;
        EXPECT_EQ(CutText(text, c.limit, &cut), c.shown) << c.limit;
        EXPECT_EQ(cut, c.cut) << c.limit;
        EXPECT_TRUE(IsPrintableText(CutText(text, c.limit, &cut))) << c.limit;
    }
}

// What --body shows of each body: the message, cut; only its size when the daemon passed on
// no more; and that none was kept when the monitor came while the request was on its way.
TEST(MonitorView, ShowsTheContentsThatCame)
{
    BMessage request('ECHO');
    request.AddString("word", "a rather long value, longer than the cut");
    BMessage answer('ECHR');
    // Holds the request in full with its size, but of the answer the size alone, so one event
    // shows a body that came beside one that did not.
    BMessage bodied = Event({});
    bodied.AddMessage(relay::kEventRequestField, &request);
    bodied.AddInt64(relay::kEventRequestSizeField, request.FlattenedSize());
    bodied.AddInt64(relay::kEventAnswerSizeField, 2000000); // too large: size alone
    MonitorEvent event = MonitorEvent::From(bodied);

    // One event goes to three views: as text without a limit, which ShowBodies(0) stands for, as
    // text cut at 40 bytes, and as JSON cut at the same place.
    MonitorView text(false, false), cut(false, false), json(true, false);
    text.ShowBodies(0);
    cut.ShowBodies(40);
    json.ShowBodies(40);
    std::string whole = text.Line(event);
    std::string requestText = "BMessage('ECHO' 0x4543484f) {\n"
                              "    word 'CSTR' = string(\"a rather long value, longer than the cut\")\n}\n";
    // Ties the text written out above to what MessageText makes, as the expected cuts below are
    // taken from it by position.
    ASSERT_EQ(MessageText(request), requestText);
    EXPECT_TRUE(Has(whole, "\n    request: BMessage('ECHO' 0x4543484f) {\n"
                           "        word 'CSTR' = string(\"a rather long value, longer than the cut\")\n    }\n"
                           "    answer: 2000000 bytes, more than the relay daemon shows monitors\n"))
        << whole;
    std::string shortened = cut.Line(event);
    // The first line of the text is 30 bytes with its newline, so the cut at 40 leaves 10 bytes of
    // the second. The four spaces between them are the view's indent and do not count towards the
    // 40.
    EXPECT_TRUE(Has(shortened, "\n    request: " + requestText.substr(0, 30) + "    " + requestText.substr(30, 10)
                                   + "\n    [cut: 40 of " + std::to_string(requestText.size()) + " bytes shown]\n"))
        << shortened;
    std::string line = json.Line(event);
    // request_size is the size of the flattened message, not of its text. A cut body has its text
    // but a null message, and an answer known by size alone has both null; truncated is true for
    // the two of them.
    EXPECT_TRUE(Has(line, ",\"request_size\":" + std::to_string(request.FlattenedSize()) + ",\"request_text\":"
                              + JsonString(requestText.substr(0, 40))
                              + ",\"request_message\":null,\"request_truncated\":true,"
                                "\"answer_size\":2000000,\"answer_text\":null,\"answer_message\":null,"
                                "\"answer_truncated\":true}\n"))
        << line;

    // Without the size fields the view says that nothing was kept. In JSON the size is then null
    // and truncated is false, which tells this from a body that was too large.
    MonitorEvent none = Make({}); // from a daemon that kept nothing for this monitor
    EXPECT_TRUE(Has(text.Line(none), "\n    request: not kept (the monitor came while it was on its way)\n"
                                     "    answer: not kept (the monitor came while it was on its way)\n"));
    EXPECT_TRUE(Has(json.Line(none), "\"request_size\":null,\"request_text\":null,\"request_message\":null,"
                                     "\"request_truncated\":false,"));
    // Without --body, a view shows none of it.
    MonitorView plain(true, false);
    EXPECT_FALSE(Has(plain.Line(event), "request_size"));
}

TEST(ElapsedText, KeepsThreeDigits)
{
    // The unit is chosen after rounding: 999499 us are 999 ms, but 999999 would round to 1000 ms
    // and become 1 s. Zeros at the end are dropped, so 1000 is "1 ms" and 1500000 "1.5 s". Above a
    // second the unit stays the same, and whole digits are kept even past three: 7200 s.
    EXPECT_EQ(ElapsedText(0), "0 us");
    EXPECT_EQ(ElapsedText(999), "999 us");
    EXPECT_EQ(ElapsedText(1000), "1 ms");
    EXPECT_EQ(ElapsedText(12345), "12.3 ms");
    EXPECT_EQ(ElapsedText(999499), "999 ms");
    EXPECT_EQ(ElapsedText(999999), "1 s");
    EXPECT_EQ(ElapsedText(1500000), "1.5 s");
    EXPECT_EQ(ElapsedText(7200000000), "7200 s");
}

} // namespace
