// kivel as a script sees it: usage errors that name what was wrong, exit statuses after
// sysexits(3) across the subcommands, and output that could not be written.
#include <gtest/gtest.h>

#include <fstream>

#include "ChildProcesses.h"
#include "ToolRun.h"

namespace {

using namespace kivel::test;

// An empty `part` is found at position 0, so a table row that expects "" passes whatever the tool
// wrote.
bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(ToolUsage, ErrorsNameWhatWasWrong)
{
    // Constructed before the first run and destroyed last, so it spans each run of the tool in
    // this test.
    IsolatedSystem system;
    struct Case {
        std::vector<std::string> arguments;
        // Compared as a whole and not searched for, so rewording a message in the tool breaks its
        // row here. The text before the first colon names the command that complains: for the
        // mistyped lst that is "kivel service", the last command that was recognised.
        std::string said; // the first line on standard error
    } cases[] = {
        {{"rostr"}, "kivel: unknown command \"rostr\" (did you mean roster?)"},
        {{"frobnicate"}, "kivel: unknown command \"frobnicate\""},
        {{"service", "lst"}, "kivel service: unknown command \"lst\" (did you mean list?)"},
        {{"service"}, "kivel service: a command is needed: add, list, rm or show"},
        {{"roster", "--jsn"}, "kivel roster: unknown option --jsn (did you mean --json?)"},
        {{"res", "icon", "file", "-o", "out.png", "--scale", "100"},
         "kivel res icon: --scale: 100 is out of range: it must be from 1 to 64"},
        {{"monitor", "--slower-than", "-1"},
         "kivel monitor: --slower-than: -1 is out of range: it must be at least 0 milliseconds"},
        {{"stop", "x", "--timeout", "soon"}, "kivel stop: --timeout: \"soon\" is not a number"},
        {{"call", "application/x-vnd.anyone", "ECHO", "n:int8=300"},
         "kivel call: 300 is out of range for int8: it must be from -128 to 127"},
        {{"call", "application/x-vnd.anyone", "ECHO", "n:int32=12abc"},
         "kivel call: \"12abc\" is not a whole number, as int32 must be"},
        {{"service", "add", "G", "S", "--node", "n", "--signature", "s", "--tid", "TOOLONGID"},
         "kivel service: --tid is 9 characters long: it must have from 1 to 7"},
        {{"stop"}, "kivel stop: SIGNATURE|TEAM is required"},
        // A name the daemon would refuse is refused before it is asked, as service add does.
        {{"roster", "--node", "b c"},
         "kivel roster: --node \"b c\": a node name holds no '.', '*', '>', ',', white space or control characters"},
        {{"roster", "--node", "*"},
         "kivel roster: --node \"*\": a node name holds no '.', '*', '>', ',', white space or control characters"},
        {{"service", "add", "G", "S", "--node", "b.c", "--signature", "s", "--tid", "T"},
         "kivel service: --node \"b.c\": a node name holds no '.', '*', '>', ',', white space or control characters"},
    };
    for (const Case& c : cases) {
        ToolResult result = RunTool(c.arguments);
        // Without a newline `find` gives npos and `substr` takes the whole text, so a message of
        // one unfinished line still compares.
        std::string first = result.err.substr(0, result.err.find('\n'));
        EXPECT_EQ(result.status, 64) << c.said;
        EXPECT_EQ(first, c.said);
        // A script that captures standard output must not take an error for a result, so that
        // stream has to stay empty.
        EXPECT_EQ(result.out, "") << c.said;
    }
    // The second line says where the usage is.
    EXPECT_TRUE(Has(RunTool({"service", "lst"}).err, "\nTry 'kivel service --help'.\n"));
}

TEST(ToolUsage, ExitStatusesFollowSysexits)
{
    IsolatedSystem system;
    // One plain text file plays several wrong inputs: a file without the attribute asked for, a
    // file that holds no resources format, and, for --dir, a path that is no directory.
    std::string text = system.BootVolume() + "/text";
    // The stream is a temporary that is closed at the end of this statement, so the text is in the
    // file before the tool opens it.
    std::ofstream(text) << "not a program\n";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        // A part is enough, because messages can hold paths under BootVolume().
        std::string said; // part of what it says on standard error
    } cases[] = {
        {{"--version"}, 0, ""},
        {{"roster"}, 0, ""},
        {{"attr", "list", system.BootVolume() + "/missing"}, 66, "missing"},
        {{"attr", "get", text, "META:none"}, 66, "no attribute \"META:none\""},
        {{"service", "show", "NoGroup", "NoService"}, 66, "no service NoService in group NoGroup"},
        {{"service", "rm", "NoGroup", "NoService"}, 66, "no service NoService in group NoGroup"},
        {{"res", "list", text}, 65, "is not a program, library or resource file"},
        {{"res", "get", "/bin/true", "BEOS:APP_SIG"}, 66, "/bin/true has no resources"},
        {{"call", "application/x-vnd.anyone", "ECHO"}, 69,
         "the relay daemon (application/x-vnd.hdw-KIVEL) is not running"},
        {{"monitor"}, 69, "is not running"},
        {{"stop", "application/x-vnd.nobody-runs-this"}, 69, "no application application/x-vnd.nobody-runs-this runs"},
        {{"stop", "999999999"}, 69, "no application runs as team 999999999"},
        {{"roster", "--wait", "application/x-vnd.nobody-runs-this", "--timeout", "0.1"}, 75,
         "did not start within 0.1 s"},
        {{"service", "add", "G", "S", "--node", "n", "--signature", "s", "--tid", "T", "--dir", text}, 73,
         "cannot create"},
        {{"attr", "set", text, "count", "five", "--type", "int32"}, 64, "\"five\" is not a valid int32"},
        {{"query", "name=="}, 64, "not a predicate"},
    };
    for (const Case& c : cases) {
        ToolResult result = RunTool(c.arguments);
        // Labels a failure with up to two words, such as "attr get"; the size test keeps a lone
        // "monitor" from reading past its arguments.
        std::string command = c.arguments.front() + (c.arguments.size() > 1 ? " " + c.arguments[1] : "");
        EXPECT_EQ(result.status, c.status) << command << ": " << result.err;
        EXPECT_TRUE(Has(result.err, c.said)) << command << ": " << result.err;
    }
}

// Output that cannot be written is a failure, said once, whatever the command.
TEST(ToolUsage, AFailedWriteOnStandardOutputFails)
{
    IsolatedSystem system;
    ToolOptions full;
    // Writes to this Linux device fail with ENOSPC, whose text is the "No space left on device"
    // expected below, so no real disk has to be filled.
    full.stdoutPath = "/dev/full";
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"roster"}, {"roster", "--json"}, {"service", "list"}, {"--help"}, {"res", "list", "/bin/true"}}) {
        ToolResult result = RunTool(arguments, full);
        bool listsNothing = arguments.front() == "res"; // says so on standard error only
        // 74 is the I/O error of sysexits. /bin/true has no resources, so res list writes nothing
        // to standard output, no write can fail and its status stays 0.
        EXPECT_EQ(result.status, listsNothing ? 0 : 74) << arguments.front();
        if (!listsNothing) {
            // Comparing the whole of standard error shows that the message comes once and that
            // nothing else is said. The prefix is plain "kivel" here, even for service list.
            EXPECT_EQ(result.err, "kivel: cannot write to standard output: No space left on device\n")
                << arguments.front();
        }
    }
}

} // namespace
