// kivel with a relay daemon and servers running: call, monitor, stop and roster as a user and a
// script use them.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <regex>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Roster.h>

#include "RelayFixture.h"
#include "RelayProtocol.h"
#include "ToolRun.h"

namespace {

using namespace kivel::test;

// The tests start their echo servers under kEcho and pass kStubborn to the program that refuses to
// quit. No server is started under kNobody, so a request sent to it is one that cannot be
// delivered.
constexpr const char* kEcho = "application/x-vnd.kivel-test-echo";
constexpr const char* kNobody = "application/x-vnd.kivel-test-nobody";
constexpr const char* kStubborn = "application/x-vnd.kivel-test-stubborn";

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Until `team` is in the roster: woken by every change of the runtime directory, where
// registrations are made.
bool WaitForTeam(const std::string& runtimeDir, pid_t team, bigtime_t timeout = 10000000)
{
    // The watch is set before the roster is first asked. A registration made between that lookup
    // and the poll is then already queued, and the poll returns at once instead of sleeping
    // through it.
    int changes = ::inotify_init1(IN_CLOEXEC);
    if (changes < 0 || ::inotify_add_watch(changes, runtimeDir.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
        return false;
    // An absolute time in microseconds, so a wake-up by some unrelated file does not extend the
    // wait. The default timeout is 10 seconds.
    bigtime_t deadline = system_time() + timeout;
    app_info info;
    bool found;
    // The roster is asked before the clock is looked at, so a team that is already registered
    // costs no wait, and even a timeout of 0 gets one lookup.
    while (!(found = be_roster->GetRunningAppInfo(team, &info) == B_OK) && system_time() < deadline) {
        pollfd item{changes, POLLIN, 0};
        // The division turns microseconds into the milliseconds poll takes and rounds down. With
        // 400 us left it gives 0, and the added 1 makes that a wait of 1 ms rather than a busy
        // loop.
        if (::poll(&item, 1, static_cast<int>((deadline - system_time()) / 1000) + 1) > 0) {
            char events[4096];
            // The events are read only to empty the queue, as poll would otherwise report the same
            // ones again at once. What they say does not matter, because the roster itself is
            // asked next.
            [[maybe_unused]] ssize_t ignored = ::read(changes, events, sizeof events);
        }
    }
    ::close(changes);
    return found;
}

std::string StubbornProgram()
{
    return TestBinDir() + "/tool-stubborn-app";
}

// --- call

TEST(ToolCall, DoublesAndFloatsReadBackExactly)
{
    RelaySystem relay;
    relay.StartServer(kEcho);
    // Values that a careless printer would lose: 5e-324 is the smallest subnormal double,
    // 1.7976931348623157e308 the largest finite one, -0.0 differs from zero in its sign alone, and
    // 0.30000000000000004 is a close neighbour of 0.3.
    const std::vector<std::string> doubles = {"0.1", "3.141592653589793", "2.718281828459045", "1e300", "5e-324",
                                              "-0.0", "1.7976931348623157e308", "0.30000000000000004",
                                              "123456.789012345678"};
    // 1e-45 reads as the smallest subnormal float. 16777217 is 2^24 + 1, which a float cannot
    // hold; it becomes 16777216 when it is read.
    const std::vector<std::string> floats = {"0.1", "3.14159274", "1e-45", "16777217"};
    std::vector<std::string> arguments = {"call", kEcho, "ECHO"};
    // Each value gets a field name of its own, such as d1:double=3.141592653589793, so its printed
    // line can be found. The names stay at one digit, so no name is the beginning of another.
    for (size_t i = 0; i < doubles.size(); ++i)
        arguments.push_back("d" + std::to_string(i) + ":double=" + doubles[i]);
    for (size_t i = 0; i < floats.size(); ++i)
        arguments.push_back("f" + std::to_string(i) + ":float=" + floats[i]);
    ToolResult result = RunTool(arguments);
    ASSERT_EQ(result.status, 0) << result.err;

    for (size_t i = 0; i < doubles.size(); ++i) {
        std::smatch printed;
        // The group captures what stands between the parentheses, so for d0 the line d0 'DBLE' =
        // double(0.1) yields 0.1.
        std::string field = "d" + std::to_string(i) + " 'DBLE' = double\\(([^)]*)\\)";
        ASSERT_TRUE(std::regex_search(result.out, printed, std::regex(field))) << result.out;
        double sent = std::strtod(doubles[i].c_str(), nullptr);
        double back = std::strtod(printed[1].str().c_str(), nullptr);
        // The bits are compared rather than the values, since -0.0 == 0.0 holds and a lost sign
        // would go unseen.
        EXPECT_EQ(std::memcmp(&sent, &back, sizeof sent), 0) << doubles[i] << " came back as " << printed[1];
    }
    for (size_t i = 0; i < floats.size(); ++i) {
        std::smatch printed;
        std::string field = "f" + std::to_string(i) + " 'FLOT' = float\\(([^)]*)\\)";
        ASSERT_TRUE(std::regex_search(result.out, printed, std::regex(field))) << result.out;
        // The expected value is the argument as a float, not its text: 16777217 has to come back
        // as 16777216 and still passes.
        float sent = std::strtof(floats[i].c_str(), nullptr);
        float back = std::strtof(printed[1].str().c_str(), nullptr);
        EXPECT_EQ(std::memcmp(&sent, &back, sizeof sent), 0) << floats[i] << " came back as " << printed[1];
    }
    // Reading back exactly would also allow 0.10000000000000001. This asks for the short form,
    // with nothing after it on the line.
    EXPECT_TRUE(Has(result.out, "d0 'DBLE' = double(0.1)\n")) << result.out;
}

TEST(ToolCall, WritesTheReplyAsJson)
{
    RelaySystem relay;
    relay.StartServer(kEcho);
    ToolResult result = RunTool({"call", "--json", kEcho, "ECHO", "x:double=0.1", "n:int32=-7", "s:string=a\"b"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The code is the four characters of 'ECHR' as one number, 0x45434852 = 1162037330. The fields
    // keep the order of the arguments, the quote inside the string is escaped, and the comparison
    // covers the whole output, so nothing may be printed besides this one line.
    EXPECT_EQ(result.out, "{\"what\":\"ECHR\",\"code\":1162037330,\"fields\":["
                          "{\"name\":\"x\",\"type\":\"double\",\"type_code\":\"DBLE\",\"values\":[0.1]},"
                          "{\"name\":\"n\",\"type\":\"int32\",\"type_code\":\"LONG\",\"values\":[-7]},"
                          "{\"name\":\"s\",\"type\":\"string\",\"type_code\":\"CSTR\",\"values\":[\"a\\\"b\"]}]}\n");
}

// A reply that is no answer of the service's fails the call, with one line that says why.
TEST(ToolCall, AnErrorReplyOrNotUnderstoodFails)
{
    RelaySystem relay;
    relay.StartServer(kEcho);
    struct Case {
        std::string target;
        std::string code;
        // The status tells a script the kind of failure: 69 when the request reached no server, 76
        // when a server had it and gave no usable answer.
        int status;
        // Only the beginning of the error line is given, because the text for kNobody goes on with
        // details that are not fixed here.
        std::string reason;
        std::string printed; // the reply that came, on standard output
    } cases[] = {
        {std::string(kEcho) + "@elsewhere", "ECHO", 69,
         "kivel call: the relay could not deliver the request (it reached no server): unknown node \"elsewhere\"",
         "BMessage('kver'"},
        {kNobody, "ECHO", 69, "kivel call: the relay could not deliver the request (it reached no server): ",
         "BMessage('kver'"},
        {kEcho, "XXXX", 76, "kivel call: the server did not understand the request 'XXXX'", "BMessage('_MNU'"},
        {kEcho, "DROP", 76, "kivel call: the server dropped the request without answering", "BMessage('_NRP'"},
    };
    for (const Case& c : cases) {
        ToolResult result = RunTool({"call", c.target, c.code});
        EXPECT_EQ(result.status, c.status) << c.target << " " << c.code;
        // rfind with position 0 can match only at the start of the text, so this means "begins
        // with". The same form is used throughout these tests.
        EXPECT_EQ(result.err.rfind(c.reason, 0), 0u) << result.err;
        EXPECT_EQ(LineCount(result.err), 1u) << result.err;
        // The reply is printed although the call failed, so the user sees both the reason and the
        // message that came.
        EXPECT_EQ(result.out.rfind(c.printed, 0), 0u) << result.out;
    }
    // A server that had the request and went: the call says it may have run, and so does the
    // reply printed, in text and in JSON.
    ToolResult gone = RunTool({"call", kEcho, "DIE_"});
    EXPECT_EQ(gone.status, 69);
    EXPECT_EQ(gone.err.rfind("kivel call: the request may have run, but no answer came: the server ", 0), 0u)
        << gone.err;
    EXPECT_TRUE(Has(gone.out, "kivel:may_have_run")) << gone.out;
    // DIE_ ended the server, so another has to be running under the signature before the request
    // can be sent again.
    relay.StartServer(kEcho);
    ToolResult json = RunTool({"call", "--json", kEcho, "DIE_"});
    EXPECT_TRUE(Has(json.out, "{\"name\":\"kivel:may_have_run\",\"type\":\"bool\",\"type_code\":\"BOOL\","
                              "\"values\":[true]}"))
        << json.out;
    // The counterpart: a request for an unknown node reached no server, so the same field is there
    // and says false. A script can read it in both cases without first checking that it exists.
    ToolResult unknown = RunTool({"call", "--json", std::string(kEcho) + "@elsewhere", "ECHO"});
    EXPECT_TRUE(Has(unknown.out, "\"name\":\"kivel:may_have_run\",\"type\":\"bool\",\"type_code\":\"BOOL\","
                                 "\"values\":[false]}"))
        << unknown.out;
}

// 'LATE' is held by the server until its next request: a call that waits for it times out,
// one that does not wait is done at once, and the request did reach the server.
TEST(ToolCall, TimeoutAndNoReply)
{
    RelaySystem relay;
    relay.StartServer(kEcho);
    // Nothing else is sent to the server meanwhile, so the request stays held and the 0.2 seconds
    // have to run out.
    ToolResult waited = RunTool({"call", kEcho, "LATE", "--timeout", "0.2"});
    EXPECT_EQ(waited.status, 75);
    EXPECT_EQ(waited.err, "kivel call: no reply within 0.2 s\n");

    ToolChild monitor({"monitor", "--signature", kEcho, "--no-legend"}, {}, true);
    // The greeting is read before anything is sent, so the request below cannot go out before the
    // monitor has announced itself.
    ASSERT_TRUE(Has(monitor.ReadLine(), "monitoring kiveld")); // on standard error without a legend
    ToolResult sent = RunTool({"call", "--no-reply", kEcho, "LATE", "tag:string=unwaited"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    // Without a reply there is nothing to print, and success is told by the status alone.
    EXPECT_EQ(sent.out, "");
    // The next request frees the held one: both are answered, in either order, as the daemon's
    // loops finish them. (The request whose caller gave up may be reported too, as it ends.)
    EXPECT_EQ(relay.Call(kEcho, BMessage('ECHO')).what, uint32('ECHR'));
    // Each flag stays set once its line was seen, so the order does not matter. Up to three lines
    // are read to leave room for the abandoned request, but the loop stops as soon as both are
    // found, because a third line may not come and reading it would wait in vain.
    bool lateAnswered = false, echoAnswered = false;
    std::string lines;
    for (int i = 0; i < 3 && !(lateAnswered && echoAnswered); ++i) {
        std::string line = monitor.ReadLine();
        lateAnswered = lateAnswered || (Has(line, "'LATE'") && Has(line, "-> 'ECHR'"));
        echoAnswered = echoAnswered || (Has(line, "'ECHO'") && Has(line, "-> 'ECHR'"));
        lines += line + "\n";
    }
    EXPECT_TRUE(lateAnswered && echoAnswered) << lines;
}

// --- monitor

TEST(ToolMonitor, FiltersWhatItShows)
{
    RelaySystem relay;
    relay.StartServer(kEcho);
    // Three monitors watch the same traffic through different filters. They are declared after the
    // relay system and so are destroyed before it.
    ToolChild failed({"monitor", "--failed", "--json"}, {}, true);
    ToolChild remote({"monitor", "--node", "elsewhere", "--no-legend"}, {}, true);
    // The pattern is written with ECHO in capitals while the signature has it in small letters:
    // the match has to ignore case, and the star stands for everything before it.
    ToolChild echo({"monitor", "--signature", "*kivel-test-ECHO"}, {}, true);
    // All three have to be up before the first call, or one of them could miss it and the lines
    // below would be off by one.
    for (ToolChild* monitor : {&failed, &remote, &echo})
        ASSERT_TRUE(Has(monitor->ReadLine(), "monitoring kiveld"));
    EXPECT_EQ(echo.ReadLine().rfind("TIME ", 0), 0u); // the legend

    // One request is answered and three fail: no server, an unknown node, a dropped request. The
    // --failed monitor must show the last three, the --node one only the third, and the
    // --signature one all but the second.
    relay.Call(kEcho, BMessage('ECHO'));
    relay.Call(kNobody, BMessage('FACT'));
    relay.Call(kEcho, BMessage('ECHO'), "elsewhere");
    relay.Call(kEcho, BMessage('DROP'));

    // Declarators in one declaration are initialised from left to right, so the names get the
    // lines in the order in which they were read.
    std::string first = failed.ReadLine(), second = failed.ReadLine(), third = failed.ReadLine();
    // With --json each event is one complete object on a line of its own, and no legend comes
    // before the first.
    EXPECT_TRUE(Has(first, "\"signature\":\"application/x-vnd.kivel-test-nobody\"")
                && Has(first, "\"outcome\":\"failed\"") && first.front() == '{' && first.back() == '}')
        << first;
    EXPECT_TRUE(Has(second, "\"node\":\"elsewhere\"") && Has(second, "\"outcome\":\"failed\"")) << second;
    EXPECT_TRUE(Has(third, "\"request\":\"DROP\"") && Has(third, "\"outcome\":\"dropped\"")) << third;

    std::string elsewhere = remote.ReadLine();
    EXPECT_TRUE(Has(elsewhere, " elsewhere ") && Has(elsewhere, "failed: ")) << elsewhere;

    std::string answered = echo.ReadLine(), unanswered = echo.ReadLine(), dropped = echo.ReadLine();
    EXPECT_TRUE(Has(answered, "localhost") && Has(answered, "-> 'ECHR'")) << answered;
    EXPECT_TRUE(Has(unanswered, "elsewhere")) << unanswered;
    EXPECT_TRUE(Has(dropped, "'DROP'") && Has(dropped, "dropped: no reply")) << dropped;
    // The escape character begins each colour sequence, so its absence shows that output to a pipe
    // stays plain, failures included.
    for (const std::string& line : {answered, unanswered, dropped, elsewhere, first})
        EXPECT_EQ(line.find('\033'), std::string::npos) << "coloured on a pipe: " << line;

    // Nothing came through that the filters hold back: the next line of each is the end.
    EXPECT_EQ(relay.System().Stop(relay.Daemon(), SIGTERM), 0);
    // An event that a filter had let through by mistake would be read here in place of the closing
    // line.
    EXPECT_EQ(failed.ReadLine(), "kivel monitor: the relay daemon stopped");
    EXPECT_EQ(remote.ReadLine(), "kivel monitor: the relay daemon stopped");
    EXPECT_EQ(echo.ReadLine(), "kivel monitor: the relay daemon stopped");
    EXPECT_EQ(failed.Wait(), 0);
}

// On a terminal failures stand out in colour, unless NO_COLOR says otherwise.
TEST(ToolMonitor, ColoursFailuresOnATerminal)
{
    RelaySystem relay;
    relay.StartServer(kEcho);
    ToolOptions terminal;
    terminal.terminal = true;
    terminal.environment = {"TERM=xterm", "NO_COLOR="};
    // The second set of options is a copy that differs in NO_COLOR alone, so a difference in the
    // output can come only from that.
    ToolOptions noColour = terminal;
    noColour.environment = {"TERM=xterm", "NO_COLOR=1"};
    ToolChild coloured({"monitor"}, terminal, true);
    ToolChild plain({"monitor"}, noColour, true);
    // The greeting and the legend are both taken off here, which leaves the two events as the next
    // lines of each monitor.
    for (ToolChild* monitor : {&coloured, &plain}) {
        ASSERT_TRUE(Has(monitor->ReadLine(), "monitoring kiveld"));
        ASSERT_TRUE(Has(monitor->ReadLine(), "TIME"));
    }
    relay.Call(kEcho, BMessage('ECHO'));
    relay.Call(kNobody, BMessage('FACT'));

    std::string answered = coloured.ReadLine(), failed = coloured.ReadLine();
    EXPECT_EQ(answered.find('\033'), std::string::npos) << answered;
    // The sequence for bold red has to open the line. The answered request before it carries no
    // escape at all, so colour marks failures only.
    EXPECT_EQ(failed.rfind("\033[1;31m", 0), 0u) << failed;
    EXPECT_TRUE(Has(failed, "failed: ")) << failed;
    // Both events are read, since the second is the failure, the one that would be coloured.
    for (int i = 0; i < 2; ++i) {
        std::string line = plain.ReadLine();
        EXPECT_FALSE(line.empty());
        EXPECT_EQ(line.find('\033'), std::string::npos) << line;
    }
}

// --- monitor: contents and captures

// The lines a monitor wrote after an event's line, up to the end of its answer's message.
std::vector<std::string> BodyLines(ToolChild& monitor)
{
    // The event's own line comes first in the result, followed by the lines of the request and
    // then those of the answer.
    std::vector<std::string> lines;
    bool inAnswer = false;
    // An empty line ends the reading too, so an answer that never closes does not keep the loop
    // going on empty lines.
    for (std::string line; !(line = monitor.ReadLine()).empty();) {
        lines.push_back(line);
        // The request may close with the same brace line as the answer, so a brace counts as the
        // end only once the answer has begun.
        inAnswer = inAnswer || line.rfind("    answer: ", 0) == 0;
        if (inAnswer && line == "    }")
            break;
    }
    return lines;
}

// The text of a JSON string member `key` of `line`, its escapes for newline and quote undone.
std::string JsonText(const std::string& line, const std::string& key)
{
    std::smatch found;
    if (!std::regex_search(line, found, std::regex("\"" + key + "\":\"((?:[^\"\\\\]|\\\\.)*)\"")))
        return "<none>";
    std::string text = found[1].str();
    text = std::regex_replace(text, std::regex("\\\\n"), "\n");
    return std::regex_replace(text, std::regex("\\\\\""), "\"");
}

// --body shows the request and the answer as `kivel call` prints them, cut where asked; the
// daemon gives contents only to a monitor that asks for them.
TEST(ToolMonitor, BodyShowsTheRequestAndTheAnswer)
{
    RelaySystem relay;
    relay.StartServer(kEcho);
    // Four monitors see the same request: one with contents as text, one as JSON, one as JSON
    // limited to 60 bytes, and one that asks for no contents.
    ToolChild text({"monitor", "--body", "--no-legend"}, {}, true);
    ToolChild json({"monitor", "--body", "--json"}, {}, true);
    ToolChild cut({"monitor", "--body", "--json", "--body-limit", "60"}, {}, true);
    ToolChild plain({"monitor", "--json"}, {}, true);
    for (ToolChild* monitor : {&text, &json, &cut, &plain})
        ASSERT_TRUE(Has(monitor->ReadLine(), "monitoring kiveld"));
    // A monitor that asks for no contents, seen from its side: the fields of each event.
    kivel::testkit::Child::Options piped;
    piped.out = kivel::testkit::Child::Stream::kPipe;
    kivel::testkit::Child bare(TestBinDir() + "/tool-bare-monitor", {}, piped);
    // As with the other monitors, no request is sent until this one has said that it is ready.
    ASSERT_EQ(bare.ReadLine(), "ready");
    // What this call prints is the reference: the answers shown by the monitors are compared with
    // it, character by character.
    ToolResult called = RunTool({"call", kEcho, "ECHO", "word:string=hello-body", "n:int32=7"});
    ASSERT_EQ(called.status, 0) << called.err;

    std::vector<std::string> lines = BodyLines(text);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(Has(lines[0], "'ECHO'") && Has(lines[0], "-> 'ECHR'")) << lines[0];
    std::string request, answer;
    // Points to the text being collected and is null until a heading line was seen. A body line
    // that comes before any heading fails the assertion below instead of being written through a
    // null pointer.
    std::string* into = nullptr;
    // Starts at 1 because element 0 is the event's line. Removing the 13 characters of "
    // request: ", the 12 of "    answer: ", or the four spaces before a continuation line gives
    // back the text as it was before the monitor indented it.
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string line = lines[i];
        if (line.rfind("    request: ", 0) == 0)
            into = &request, line = line.substr(13);
        else if (line.rfind("    answer: ", 0) == 0)
            into = &answer, line = line.substr(12);
        else if (line.rfind("    ", 0) == 0)
            line = line.substr(4);
        ASSERT_NE(into, nullptr) << line;
        *into += line + "\n";
    }
    EXPECT_EQ(answer, called.out); // as kivel call printed it
    EXPECT_EQ(request.rfind("BMessage('ECHO'", 0), 0u) << request;
    EXPECT_TRUE(Has(request, "word 'CSTR' = string(\"hello-body\")\n")) << request;
    // The parenthesis is left open, so the printer may add something after the number.
    EXPECT_TRUE(Has(request, "n 'LONG' = int32(7")) << request;

    std::string whole = json.ReadLine();
    EXPECT_TRUE(Has(whole, "\"request_message\":{\"what\":\"ECHO\"")) << whole;
    EXPECT_TRUE(Has(whole, "{\"name\":\"word\",\"type\":\"string\",\"type_code\":\"CSTR\","
                           "\"values\":[\"hello-body\"]}"))
        << whole;
    EXPECT_TRUE(Has(whole, "\"answer_message\":{\"what\":\"ECHR\"")) << whole;
    EXPECT_TRUE(Has(whole, "\"request_truncated\":false") && Has(whole, "\"answer_truncated\":false")) << whole;
    // In JSON the answer appears twice, as an object and as text. The text is the same as the
    // call's output once its escapes are undone.
    EXPECT_EQ(JsonText(whole, "answer_text"), called.out);
    EXPECT_TRUE(std::regex_search(whole, std::regex("\"request_size\":[1-9][0-9]*,"))) << whole;

    std::string shortened = cut.ReadLine();
    for (const char* body : {"request", "answer"}) {
        std::string key = body;
        std::string shown = JsonText(shortened, key + "_text");
        // The lower bound matters as well: an empty text would respect the limit of 60, but the
        // contents have to be cut close to it, not left out.
        EXPECT_TRUE(shown.size() <= 60 && shown.size() > 40) << shown;
        EXPECT_TRUE(Has(shortened, "\"" + key + "_message\":null")) << shortened; // no JSON cut in half
        EXPECT_TRUE(Has(shortened, "\"" + key + "_truncated\":true")) << shortened;
    }
    // The shortened text has to be an exact beginning of the full one, so neither a mark for the
    // cut nor other wording may be added.
    EXPECT_EQ(JsonText(shortened, "answer_text"), called.out.substr(0, JsonText(shortened, "answer_text").size()));

    std::string without = plain.ReadLine();
    EXPECT_TRUE(Has(without, "\"request\":\"ECHO\"")) << without;
    // The last entry is a prefix and so rules out every member of the answer at once. The member
    // "request" with the request's code is not among them and has to stay.
    for (const char* member : {"request_size", "request_text", "request_message", "answer_"})
        EXPECT_FALSE(Has(without, member)) << without;

    // Larger than the daemon shows monitors: told by their sizes alone.
    BMessage big('ECHO');
    // The string alone is as long as the limit, so with its header and field name the flattened
    // message is certain to be larger.
    big.AddString("filler", std::string(kivel::relay::kMaxMonitorBodyBytes, 'x').c_str());
    BMessage echoed = relay.Call(kEcho, big);
    ASSERT_EQ(echoed.what, uint32('ECHR'));
    // BodyLines stopped at the brace that closed the first answer, so the next line of this
    // monitor belongs to the large request.
    EXPECT_TRUE(Has(text.ReadLine(), "'ECHO'"));
    EXPECT_EQ(text.ReadLine(), "    request: " + std::to_string(big.FlattenedSize())
                                   + " bytes, more than the relay daemon shows monitors");
    EXPECT_EQ(text.ReadLine(), "    answer: " + std::to_string(echoed.FlattenedSize())
                                   + " bytes, more than the relay daemon shows monitors");

    std::string fields = bare.ReadLine();
    EXPECT_TRUE(Has(fields, " signature ") && Has(fields, " what ") && Has(fields, " reply ")) << fields;
    // The names are searched for with a space on either side, so that one name is not found inside
    // a longer one. The space added to the line lets its last name match too.
    for (const char* field : {kivel::relay::kEventRequestField, kivel::relay::kEventAnswerField,
                              kivel::relay::kEventRequestSizeField, kivel::relay::kEventAnswerSizeField})
        EXPECT_FALSE(Has(fields + " ", std::string(" ") + field + " ")) << fields;
}

// What --capture writes, --read shows again, through the same filters, with or without
// contents; the capture never goes over what is not a regular file.
TEST(ToolMonitor, CaptureThenReadRoundTrips)
{
    RelaySystem relay;
    relay.StartServer(kEcho);
    const std::string path = relay.System().BootVolume() + "/traffic.capture";
    // The monitor is started without --body, and yet the file has to hold the contents, as the
    // reads with --body further down show.
    ToolChild capture({"monitor", "--capture", path, "--no-legend"}, {}, true);
    ASSERT_TRUE(Has(capture.ReadLine(), "monitoring kiveld"));
    ToolResult called = RunTool({"call", kEcho, "ECHO", "tag:string=captured"});
    ASSERT_EQ(called.status, 0) << called.err;
    relay.Call(kNobody, BMessage('FACT'));
    relay.Call(kEcho, BMessage('DROP'));
    // The lines shown live are kept, because reading the capture has to reproduce them exactly.
    std::string live;
    for (int i = 0; i < 3; ++i)
        live += capture.ReadLine() + "\n";
    EXPECT_FALSE(Has(live, "request: ")) << live; // without --body the lines are as ever
    // Stopping the daemon ends the monitor, and waiting for it means that the file is complete
    // before it is examined. The reads below therefore work from the file alone, with no daemon
    // running.
    EXPECT_EQ(relay.System().Stop(relay.Daemon(), SIGTERM), 0);
    EXPECT_EQ(capture.ReadLine(), "kivel monitor: the relay daemon stopped");
    ASSERT_EQ(capture.Wait(), 0);
    struct stat made;
    ASSERT_EQ(::stat(path.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 0777, 0600u); // it holds what clients sent

    ToolResult all = RunTool({"monitor", "--read", path, "--no-legend"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, live); // the same lines, as they were
    // Where the events come from is told on standard error when there is no legend, which leaves
    // standard output to the events.
    EXPECT_TRUE(Has(all.err, "kivel monitor: captured from kiveld (pid ")) << all.err;

    ToolResult legend = RunTool({"monitor", "--read", path});
    EXPECT_EQ(legend.out.rfind("captured from kiveld (pid ", 0), 0u) << legend.out;
    // Five lines are the source of the capture, the column headings and the three events.
    EXPECT_EQ(LineCount(legend.out), 5u) << legend.out;

    // Of the three events, the one without a server and the dropped one pass the filter; the
    // answered one does not.
    ToolResult failed = RunTool({"monitor", "--read", path, "--failed", "--json"});
    EXPECT_EQ(failed.status, 0) << failed.err;
    EXPECT_EQ(LineCount(failed.out), 2u) << failed.out;
    EXPECT_TRUE(Has(failed.out, "\"signature\":\"application/x-vnd.kivel-test-nobody\"")) << failed.out;
    EXPECT_TRUE(Has(failed.out, "\"outcome\":\"dropped\"")) << failed.out;

    // The signature leaves the answered request and the dropped one, in the order in which they
    // were captured.
    ToolResult bodies = RunTool({"monitor", "--read", path, "--signature", kEcho, "--body", "--json"});
    EXPECT_EQ(bodies.status, 0) << bodies.err;
    ASSERT_EQ(LineCount(bodies.out), 2u) << bodies.out;
    std::string first = bodies.out.substr(0, bodies.out.find('\n'));
    EXPECT_TRUE(Has(first, "\"request_message\":{\"what\":\"ECHO\"") && Has(first, "\"values\":[\"captured\"]"))
        << first;
    EXPECT_EQ(JsonText(first, "answer_text"), called.out);
    EXPECT_TRUE(Has(bodies.out, "\"answer_message\":{\"what\":\"_NRP\"")) << bodies.out;

    ToolResult shown = RunTool({"monitor", "--read", path, "--body", "--no-legend", "--signature", "*nobody"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(Has(shown.out, "    request: BMessage('FACT'") && Has(shown.out, "    answer: BMessage('kver'"))
        << shown.out;

    // Over what is not a regular file a capture is not written; nothing is replaced.
    ASSERT_EQ(::symlink(path.c_str(), (path + ".link").c_str()), 0);
    ASSERT_EQ(::mkdir((path + ".dir").c_str(), 0755), 0);
    // A device, a link and a directory. The link is refused although it leads to a regular file,
    // so it is the path itself that counts and not what it points to.
    for (const std::string& target : {std::string("/dev/null"), path + ".link", path + ".dir"}) {
        ToolResult refused = RunTool({"monitor", "--capture", target});
        EXPECT_EQ(refused.status, 73) << target << ": " << refused.err;
        EXPECT_EQ(refused.err, "kivel monitor: " + target
                                   + ": not a regular file: a capture is written over regular files only\n");
    }
    EXPECT_EQ(RunTool({"monitor", "--read", path, "--no-legend"}).out, live); // the link's target is whole
}

// A capture that can no longer be written (here past the file size a process may write, with
// SIGXFSZ ignored, as both are inherited) ends the monitor with the error, not silently.
TEST(ToolMonitor, ACaptureThatCannotBeWrittenEndsTheMonitor)
{
    RelaySystem relay;
    relay.StartServer(kEcho);
    const std::string path = relay.System().BootVolume() + "/small.capture";
    rlimit before;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Only the soft limit is lowered. The hard limit stays as it was, which is what allows the old
    // value to be put back without privileges.
    rlimit small = before;
    small.rlim_cur = 1024 * 1024; // more than a shared ring the tool makes, less than the event below
    // By default the signal ends a process that writes past the limit. While it is ignored, the
    // write fails with an error instead, and that error is what the monitor has to report.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The child has to be started while the limit and the ignored signal are in force, and it must
    // outlive both being put back. Holding it by pointer keeps it out of any narrower scope.
    std::unique_ptr<ToolChild> capture(new ToolChild({"monitor", "--capture", path, "--no-legend"}, {}, true));
    ::setrlimit(RLIMIT_FSIZE, &before);
    // Put back after the limit, the reverse of the order in which they were set, so this process
    // is never under the small limit with the signal at its default.
    std::signal(SIGXFSZ, previous);
    std::string greeting = capture->ReadLine();
    ASSERT_TRUE(Has(greeting, "monitoring kiveld")) << greeting;
    BMessage request('ECHO');
    // The request carries 900000 bytes and the echo returns them, so the event with both contents
    // comes to about 1.8 million bytes, well over the limit of 1048576.
    request.AddString("filler", std::string(900000, 'x').c_str());
    relay.Call(kEcho, request);
    EXPECT_EQ(capture->ReadLine(), "kivel monitor: cannot write " + path + ": File too large");
    EXPECT_EQ(capture->Wait(), 74);
}

// A capture that is damaged, cut short or no capture at all is refused with what is wrong and
// where, after the events before the damage; it is never read past its end.
TEST(ToolMonitor, ADamagedCaptureIsRefused)
{
    // No daemon is started: the captures are put together by hand here, and reading them needs
    // nothing but the file.
    IsolatedSystem system;
    // Writes a number as four bytes with the lowest first, whatever the byte order of the machine:
    // 100 becomes 64 00 00 00 in hexadecimal.
    auto little = [](uint32 value) {
        std::string bytes(4, '\0');
        for (int i = 0; i < 4; ++i)
            bytes[i] = static_cast<char>(value >> (8 * i));
        return bytes;
    };
    // A record is the length of the flattened message followed by its bytes. The length does not
    // count its own four bytes.
    auto record = [&](const BMessage& message) {
        std::string flat(message.FlattenedSize(), '\0');
        message.Flatten(flat.data(), static_cast<ssize_t>(flat.size()));
        return little(static_cast<uint32>(flat.size())) + flat;
    };
    BMessage event(kivel::relay::kMonitorEvent);
    event.AddInt64(kivel::relay::kEventTimeField, 1717243200000000);
    event.AddString(kivel::relay::kEventSignatureField, kEcho);
    event.AddInt32(kivel::relay::kEventWhatField, 'ECHO');
    event.AddInt32(kivel::relay::kEventReplyField, 'ECHR');
    const std::string magic("kvlmcap\n", 8);
    // The eight bytes of the magic and the four of version 1 make a header of 12 bytes, and a
    // capture that ends right after it is valid and holds no events.
    const std::string header = magic + little(1);
    const std::string good = record(event);
    // Sizes in the errors are those of the message without its length. A record that lacks its
    // last byte has good.size() - 1 bytes in the file; taking off the four of the length leaves
    // good.size() - 5 out of good.size() - 4. A length above the maximum is refused for its value
    // alone, before the bytes that should follow are considered.
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        std::string error; // after "kivel monitor: FILE: "
        // Events ahead of the damage are still shown, so a second record that is broken leaves a
        // count of 1, while a broken first record leaves 0.
        size_t lines;      // of events shown before it
    } cases[] = {
        {"empty", "", 65, "not a capture of kivel monitor", 0},
        {"other", "hello, world\n", 65, "not a capture of kivel monitor", 0},
        {"no version", magic + "\1\0", 65, "cut short: the header ends before its version", 0},
        {"newer", magic + little(2), 65, "capture version 2: this kivel reads version 1", 0},
        {"no events", header, 0, "", 0},
        {"two events", header + good + good, 0, "", 2},
        {"length cut", header + good + "\7\0", 65, "cut short: record 2 ends inside its length", 1},
        {"record cut", header + little(100) + std::string(10, 'x'), 65,
         "cut short: record 1 ends after 10 of its 100 bytes", 0},
        {"last cut", header + good + good.substr(0, good.size() - 1), 65,
         "cut short: record 2 ends after " + std::to_string(good.size() - 5) + " of its "
             + std::to_string(good.size() - 4) + " bytes", 1},
        {"too long", header + little(0xFFFFFFFF), 65,
         "record 1 says it holds 4294967295 bytes, more than the 2162688 a record may hold", 0},
        {"not a message", header + little(8) + "12345678", 65, "record 1 is damaged: not a flattened message", 0},
        {"not an event", header + good + record(BMessage('XXXX')), 65, "record 2 is no event of the relay daemon", 1},
    };
    for (const Case& c : cases) {
        const std::string path = system.BootVolume() + "/" + c.name;
        // The stream is a temporary that is destroyed at the end of this statement, so the file is
        // written and closed before the tool opens it.
        std::ofstream(path, std::ios::binary) << c.bytes;
        ToolResult result = RunTool({"monitor", "--read", path, "--no-legend"});
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.err;
        // Standard error is compared as a whole. For a valid capture built here it has to be
        // empty, without the line about the daemon that a real capture gives.
        EXPECT_EQ(result.err, c.error.empty() ? "" : "kivel monitor: " + path + ": " + c.error + "\n") << c.name;
        EXPECT_EQ(LineCount(result.out), c.lines) << c.name << ": " << result.out;
    }
    ToolResult missing = RunTool({"monitor", "--read", system.BootVolume() + "/none"});
    // A file that is not there has a status of its own, 66. A directory can be found but is no
    // capture, so it gets 65 like damaged contents.
    EXPECT_EQ(missing.status, 66);
    EXPECT_EQ(missing.err, "kivel monitor: cannot read " + system.BootVolume() + "/none: No such file or directory\n");
    ToolResult directory = RunTool({"monitor", "--read", system.BootVolume()});
    EXPECT_EQ(directory.status, 65);
    EXPECT_EQ(directory.err, "kivel monitor: " + system.BootVolume() + ": is a directory, not a capture\n");
}

// --- stop

TEST(ToolStop, AsksTheApplicationToQuitAndWaitsUntilItHas)
{
    RelaySystem relay;
    pid_t byName = relay.StartServer(kEcho);
    ToolResult stopped = RunTool({"stop", kEcho});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(stopped.err, "");
    // Gone from the roster by the time the tool returns, and it ended as asked (status 0).
    EXPECT_FALSE(be_roster->IsRunning(kEcho));
    // The status shows that the program ended by itself; one ended by a signal would not count as
    // having quit as asked.
    EXPECT_EQ(relay.System().Wait(byName), 0);

    // By team, and every instance of a signature.
    pid_t byTeam = relay.StartServer(kEcho);
    // An argument made of digits is taken as a team and not as a signature.
    EXPECT_EQ(RunTool({"stop", std::to_string(byTeam)}).status, 0);
    EXPECT_EQ(relay.System().Wait(byTeam), 0);
    pid_t one = relay.StartServer(kEcho);
    pid_t two = relay.System().Start(ServerProgram(), {kEcho});
    // The wait is for the team and not the signature, since the first instance already satisfies a
    // wait for kEcho. Without it the stop could run before the second instance is registered and
    // would miss it.
    ASSERT_TRUE(WaitForTeam(relay.System().RuntimeDir(), two));
    EXPECT_EQ(RunTool({"stop", kEcho}).status, 0);
    EXPECT_EQ(relay.System().Wait(one), 0);
    EXPECT_EQ(relay.System().Wait(two), 0);

    // The daemon itself, as any application.
    EXPECT_EQ(RunTool({"stop", kivel::relay::kDaemonSignature}).status, 0);
    EXPECT_EQ(relay.System().Wait(relay.Daemon()), 0);
}

TEST(ToolStop, AnApplicationThatRefusesIsReported)
{
    IsolatedSystem system;
    std::string told = system.BootVolume() + "/stubborn.out";
    pid_t stubborn = system.Start(StubbornProgram(), {kStubborn}, told);
    // The tool finds applications through the roster, so the program has to be registered before
    // it can be asked to quit.
    ASSERT_EQ(be_roster->WaitForApp(kStubborn, 10000000), B_OK);
    ToolResult result = RunTool({"stop", kStubborn, "--timeout", "0.3"});
    EXPECT_EQ(result.status, 75);
    // The message gives the team twice, the second time as the number to pass to kill, since a
    // team is a process ID here.
    EXPECT_EQ(result.err, "kivel stop: " + std::string(kStubborn) + " (team " + std::to_string(stubborn)
                              + ") did not quit within 0.3 s; it may have refused (kill " + std::to_string(stubborn)
                              + " ends it)\n");
    // It was asked, and runs on.
    EXPECT_EQ(ReadFile(told), "refused\n");
    EXPECT_TRUE(be_roster->IsRunning(kStubborn));
}

// --- roster

TEST(ToolRoster, JsonAndNoLegend)
{
    RelaySystem relay;
    pid_t server = relay.StartServer(kEcho);
    ToolResult json = RunTool({"roster", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // The expected text stops before the port's value, which differs from run to run. The thread
    // has the same number as the team, being the main thread of its process.
    std::string entry = "{\"team\":" + std::to_string(server) + ",\"signature\":\"" + kEcho
                        + "\",\"flags\":[\"multiple\"],\"flag_bits\":1,\"thread\":" + std::to_string(server)
                        + ",\"port\":";
    EXPECT_EQ(json.out.front(), '[');
    EXPECT_EQ(json.out.substr(json.out.size() - 2), "]\n");
    EXPECT_TRUE(Has(json.out, entry)) << json.out;
    EXPECT_TRUE(Has(json.out, "\"program\":\"" + ServerProgram() + "\"}")) << json.out;
    // The whole array is on one line, however many applications are listed.
    EXPECT_EQ(LineCount(json.out), 1u);

    ToolResult text = RunTool({"roster"});
    ToolResult bare = RunTool({"roster", "--no-legend"});
    ASSERT_EQ(bare.status, 0);
    EXPECT_TRUE(std::regex_search(text.out, std::regex("^ *TEAM +SIGNATURE +FLAGS +PROGRAM\n"))) << text.out;
    // Apart from the heading the two outputs have to agree to the byte, so --no-legend removes the
    // first line and changes no spacing.
    EXPECT_EQ(bare.out, text.out.substr(text.out.find('\n') + 1));
    // The server's row has to start at the beginning of a line, after padding at most, so its
    // number cannot match the end of a longer one.
    EXPECT_TRUE(std::regex_search(bare.out, std::regex("(^|\n) *" + std::to_string(server) + " +" + kEcho
                                                       + " +multiple +" + ServerProgram() + "\n")))
        << bare.out;
}

// A daemon without NATS is its node's only daemon, and knows no other node.
TEST(ToolRoster, ADaemonAloneAnswersForItsOwnNode)
{
    RelaySystem relay;
    pid_t server = relay.StartServer(kEcho);
    const std::string echo = "\"team\":" + std::to_string(server) + ",\"signature\":\"" + kEcho + "\"";
    ToolResult here = RunTool({"roster", "--node", "localhost", "--json"});
    ASSERT_EQ(here.status, 0) << here.err;
    EXPECT_EQ(here.err, "");
    EXPECT_TRUE(Has(here.out, echo)) << here.out;
    // The entry also names the team of the daemon that answered for the node, here the only one
    // running.
    EXPECT_TRUE(std::regex_search(here.out, std::regex(",\"daemon_team\":" + std::to_string(relay.Daemon())
                                                       + ",\"program\":\"" + ServerProgram() + "\"\\}")))
        << here.out;

    ToolResult all = RunTool({"roster", "--all-nodes", "--json"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_TRUE(Has(all.out, echo)) << all.out;
    // Asking for all nodes succeeds with the one node known. The remark goes to standard error, so
    // the JSON on standard output can still be parsed.
    EXPECT_EQ(all.err, "kivel roster: this daemon joins no NATS system (--nats): it knows no other node\n");

    ToolResult other = RunTool({"roster", "--node", "elsewhere"});
    // Naming a node that is not known is a failure, unlike asking for all of them, and nothing is
    // printed that could pass for an empty roster.
    EXPECT_EQ(other.status, 69);
    EXPECT_TRUE(Has(other.err, "kivel roster: unknown node \"elsewhere\": this daemon joins no NATS system (--nats) "
                               "and knows node \""))
        << other.err;
    EXPECT_EQ(other.out, "");
}

// Times for programs are RFC 3339 in UTC; for people, local time with its offset.
TEST(ToolNodes, StartTimesAreRfc3339InUtc)
{
    RelaySystem relay;
    ToolResult json = RunTool({"nodes", "--json", "--window", "0.1"});
    ASSERT_EQ(json.status, 0) << json.err;
    // The time has six decimals and ends in Z, and the next member gives a plain number, so a
    // script need not parse the text.
    EXPECT_TRUE(std::regex_search(json.out, std::regex("\"started\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:"
                                                       "[0-9]{2}\\.[0-9]{6}Z\",\"started_us\":[0-9]+,")))
        << json.out;
    // The time zone is fixed so that the offset printed is +0000 wherever the test runs.
    ToolResult text = RunTool({"nodes", "--no-legend", "--window", "0.1"}, {{"TZ=UTC"}});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(std::regex_search(text.out, std::regex(" [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\+0000 ")))
        << text.out;
}

} // namespace
