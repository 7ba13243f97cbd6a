// The bash completion of kiveld, as bash runs it, with and without the bash-completion
// package's helpers: the daemon's options as its --help lists them, files after an option
// that takes a FILE, folders after one that takes a DIR, nothing for other values.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "ChildProcesses.h"
#include "RelayFixture.h"
#include "ToolRun.h"

namespace {

using namespace kivel::test;
using Words = std::vector<std::string>;

constexpr const char* kHelpers = "/usr/share/bash-completion/bash_completion";

std::string Quoted(const std::string& word)
{
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The candidates for the last of `words` (split as bash splits them: "=" is a word of its
// own), sorted.
Words Complete(const Words& words, bool helpers, const std::string& home)
{
    std::string array;
    for (const std::string& word : words)
        array += " " + Quoted(word);
    std::string script = (helpers ? std::string(". ") + kHelpers + "\n" : std::string()) + ". "
                         + Quoted(KIVELD_COMPLETION) + "\nCOMP_WORDS=(" + array + ")"
                         + "\nCOMP_CWORD=" + std::to_string(words.size() - 1)
                         + "\n_kiveld\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    ToolOptions options;
    // The daemon's --help reads the user's settings; none are there.
    options.environment = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config"};
    ToolResult result = RunProgram("/bin/bash", {"--norc", "--noprofile", "-c", script}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    Words candidates;
    std::istringstream in(result.out);
    for (std::string candidate; std::getline(in, candidate);) {
        if (!candidate.empty())
            candidates.push_back(candidate);
    }
    std::sort(candidates.begin(), candidates.end());
    return candidates;
}

TEST(DaemonCompletion, RegistersForTheDaemon)
{
    ToolResult result = RunProgram("/bin/bash", {"--norc", "-c", ". " + Quoted(KIVELD_COMPLETION) + "; complete -p kiveld"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "complete -F _kiveld kiveld\n");
}

TEST(DaemonCompletion, OffersOptionsFilesAndFolders)
{
    TempDir home("kiveld-complete");
    const std::string dir = home.Path() + "/here";
    std::filesystem::create_directories(dir + "/servers");
    std::ofstream(dir + "/kiveld.conf") << "loops = 1\n";
    const std::string daemon = DaemonProgram();
    struct Case {
        const char* what;
        Words words;
        Words candidates;
    };
    const Case cases[] = {
        {"an option's beginning", {daemon, "--lo"}, {"--loops"}},
        {"options that share a beginning", {daemon, "--launch"}, {"--launch", "--launch-timeout"}},
        {"a short option", {daemon, "-v"}, {"-v"}},
        {"a file for --config", {daemon, "--config", dir + "/"}, {dir + "/kiveld.conf", dir + "/servers"}},
        {"a file after --config=", {daemon, "--config", "=", dir + "/k"}, {dir + "/kiveld.conf"}},
        {"a folder for --launch", {daemon, "--launch", dir + "/"}, {dir + "/servers"}},
        {"nothing for a number", {daemon, "--loops", ""}, {}},
        {"an option after a flag", {daemon, "-v", "--stop-g"}, {"--stop-grace"}},
    };
    struct stat info;
    bool helpers = ::stat(kHelpers, &info) == 0;
    for (bool withHelpers : {false, true}) {
        if (withHelpers && !helpers)
            continue;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (withHelpers ? ", with helpers" : ", alone"));
            Words expected = c.candidates;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(Complete(c.words, withHelpers, home.Path()), expected);
        }
    }
    // Every option the daemon has, its own and those of its parts.
    Words all = Complete({daemon, "--"}, false, home.Path());
    for (const char* option : {"--config", "--print-config", "--stop-grace", "--nats", "--help", "--version"})
        EXPECT_NE(std::find(all.begin(), all.end(), option), all.end()) << option;
    if (!helpers)
        GTEST_SKIP() << "no " << kHelpers << ": tried without the helpers only";
}

} // namespace
