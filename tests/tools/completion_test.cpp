// The bash completion of kivel, as bash runs it: the script registers itself for the command,
// and its function, called with the words of a command line as bash splits them, offers the
// tool's commands and options and the system's signatures, teams, groups, services and files.
// Tried with bash alone and with the bash-completion package's helpers loaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <sys/stat.h>

#include "ChildProcesses.h"
#include "RelayFixture.h"
#include "ToolRun.h"

namespace {

using namespace kivel::test;

constexpr const char* kEcho = "application/x-vnd.kivel-test-complete";
constexpr const char* kHelpers = "/usr/share/bash-completion/bash_completion";

std::string Quoted(const std::string& word)
{
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the completion in bash for `words` (as bash splits a line: a colon or an equals sign is
// a word of its own), the last one being completed; the candidates, one a line.
std::vector<std::string> Complete(const std::vector<std::string>& words, bool helpers)
{
    std::string line, array;
    bool glue = false;
    for (size_t i = 0; i < words.size(); ++i) {
        bool breaks = words[i] == ":" || words[i] == "=";
        if (i > 0 && !breaks && !glue)
            line += " ";
        line += words[i];
        array += " " + Quoted(words[i]);
        glue = breaks;
    }
    std::string script = (helpers ? std::string(". ") + kHelpers + "\n" : std::string()) + ". "
                         + Quoted(KIVEL_COMPLETION) + "\nCOMP_WORDS=(" + array + ")"
                         + "\nCOMP_CWORD=" + std::to_string(words.size() - 1) + "\nCOMP_LINE=" + Quoted(line)
                         + "\nCOMP_POINT=" + std::to_string(line.size())
                         + "\n_kivel\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    ToolResult result = RunProgram("/bin/bash", {"--norc", "--noprofile", "-c", script});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> candidates;
    std::istringstream in(result.out);
    for (std::string candidate; std::getline(in, candidate);) {
        if (!candidate.empty())
            candidates.push_back(candidate);
    }
    std::sort(candidates.begin(), candidates.end());
    return candidates;
}

bool HasHelpers()
{
    struct stat info;
    return ::stat(kHelpers, &info) == 0;
}

TEST(ToolCompletion, RegistersForTheCommand)
{
    ToolResult registered
        = RunProgram("/bin/bash", {"--norc", "-c", ". " + Quoted(KIVEL_COMPLETION) + "; complete -p kivel"});
    EXPECT_EQ(registered.status, 0) << registered.err;
    EXPECT_EQ(registered.out, "complete -F _kivel kivel\n");
}

TEST(ToolCompletion, OffersCommandsOptionsAndWhatTheSystemHas)
{
    IsolatedSystem system;
    pid_t server = system.StartApp(TestBinDir() + "/test-server", {kEcho}, kEcho);
    ASSERT_EQ(RunTool({"service", "add", "KIVELDemo", "DemoFactorial", "--node", "far-node", "--signature", kEcho,
                       "--tid", "FACT"})
                  .status,
              0);
    // A list's nodes are offered one by one, and "*" names none.
    for (auto [service, node] : {std::pair{"Listed", "near,far-node"}, {"Anywhere", "*"}})
        ASSERT_EQ(RunTool({"service", "add", "Other", service, "--node", node, "--signature", kEcho, "--tid", "FACT"})
                      .status,
                  0);
    const std::string file = system.BootVolume() + "/services/KIVELDemo/DemoFactorial";
    const std::string tool = BinDir() + "/kivel";
    using Words = std::vector<std::string>;
    struct Case {
        Words words;
        Words candidates;
    } cases[] = {
        {{tool, "ro"}, {"roster"}},
        {{tool, "s"}, {"service", "stats", "stop"}},
        {{tool, "service", ""}, {"add", "list", "rm", "show"}},
        {{tool, "roster", "--j"}, {"--json"}},
        {{tool, "monitor", "--s"}, {"--signature", "--slower-than"}},
        {{tool, "roster", "--wait", "application/x-vnd.kivel-test-c"}, {kEcho}},
        {{tool, "stop", std::to_string(server).substr(0, 3)}, {std::to_string(server)}},
        {{tool, "stop", "application/x-vnd.kivel-test-"}, {kEcho}},
        {{tool, "call", std::string(kEcho) + "@f"}, {std::string(kEcho) + "@far-node"}},
        {{tool, "service", "show", ""}, {"KIVELDemo", "Other"}},
        {{tool, "service", "rm", "KIVELDemo", "Demo"}, {"DemoFactorial"}},
        {{tool, "monitor", "--node", ""}, {"far-node", "localhost", "near"}},
        {{tool, "roster", "--node", "n"}, {"near"}},
        {{tool, "monitor", "--bo"}, {"--body", "--body-limit"}},
        {{tool, "monitor", "--read", system.BootVolume() + "/serv"}, {system.BootVolume() + "/services"}},
        {{tool, "monitor", "--capture", system.BootVolume() + "/serv"}, {system.BootVolume() + "/services"}},
        {{tool, "attr", "set", file, "count", "5", "--type", "in"}, {"int32", "int64"}},
        {{tool, "attr", "list", system.BootVolume() + "/serv"}, {system.BootVolume() + "/services"}},
        // After a colon bash puts in only the rest of the word.
        {{tool, "attr", "get", file, "META", ":", "s"}, {"snode", "ssig"}},
        {{tool, "attr", "set", file, "x", "y", "--type", "=", "d"}, {"double"}},
        {{tool, "call", kEcho, "FACT", ""}, {}},
    };
    bool helpers = HasHelpers();
    for (bool withHelpers : {false, true}) {
        if (withHelpers && !helpers)
            continue;
        for (const Case& c : cases) {
            Words expected = c.candidates;
            std::sort(expected.begin(), expected.end());
            std::string line;
            for (const std::string& word : c.words)
                line += " " + word;
            EXPECT_EQ(Complete(c.words, withHelpers), expected) << (withHelpers ? "with helpers:" : "alone:") << line;
        }
    }
    // Every command, and not the hidden one that answers the completion.
    Words commands = Complete({tool, ""}, false);
    for (const char* command : {"attr", "call", "monitor", "query", "res", "roster", "service", "stats", "stop"})
        EXPECT_NE(std::find(commands.begin(), commands.end(), command), commands.end()) << command;
    EXPECT_EQ(std::find(commands.begin(), commands.end(), "__complete"), commands.end());
    if (!helpers)
        GTEST_SKIP() << "no " << kHelpers << ": tried without the helpers only";
}

// The codes `call` offers after a signature are those the relay daemon has seen it answer and
// understand: not a code it did not understand, nor one that never reached it, nor another
// server's, nor a node's it was not sent to.
TEST(ToolCompletion, CallOffersTheCodesTheServerAnswered)
{
    constexpr const char* kOther = "application/x-vnd.kivel-test-complete-other";
    RelaySystem relay;
    relay.StartServer(kEcho);
    relay.StartServer(kOther);
    const std::string tool = BinDir() + "/kivel";
    using Words = std::vector<std::string>;
    // Before any request, nothing.
    EXPECT_EQ(Complete({tool, "call", kEcho, ""}, false), Words{});
    for (const Words& call : {Words{"call", kEcho, "ECHO"}, Words{"call", kEcho, "SLOW", "ms:int32=1"},
                              Words{"call", kEcho, "ECHO"}, Words{"call", kEcho, "XXXX"},
                              Words{"call", kEcho, "0x00000007"}, Words{"call", kOther, "SLOW", "ms:int32=1"},
                              Words{"call", std::string(kEcho) + "@elsewhere", "FAR_"}})
        RunTool(call);
    struct Case {
        Words words;
        Words candidates;
    } cases[] = {
        {{tool, "call", kEcho, ""}, {"ECHO", "SLOW"}},
        {{tool, "call", kEcho, "S"}, {"SLOW"}},
        {{tool, "call", std::string(kEcho) + "@localhost", ""}, {"ECHO", "SLOW"}},
        {{tool, "call", kOther, ""}, {"SLOW"}},
        {{tool, "call", std::string(kEcho) + "@elsewhere", ""}, {}}, // failed there: never answered
        {{tool, "call", "application/x-vnd.kivel-test-*", ""}, {}},  // a signature, not a pattern
    };
    for (const Case& c : cases)
        EXPECT_EQ(Complete(c.words, false), c.candidates) << c.words[2] << " '" << c.words.back() << "'";
}

} // namespace
