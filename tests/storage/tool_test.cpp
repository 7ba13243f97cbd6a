// `kivel attr` and `kivel query`, run as the user runs them.
#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Fixture.h"

namespace {

using kivel::test::TempVolume;

struct Outcome {
    int status;
    std::string out;
};

// Runs the tool with `arguments` (already quoted for the shell), after `prefix` (as `env ...`);
// standard error is dropped, or read in place of the output.
Outcome Kivel(const std::string& arguments, bool readErrors = false, const std::string& prefix = "")
{
    std::string command = prefix + "'" + KIVEL_TOOL + "' " + arguments
                          + (readErrors ? " 2>&1 >/dev/null" : " 2>/dev/null");
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    char buffer[256];
    while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, got);
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(Tool, AttrAndQuery)
{
    TempVolume volume;
    std::string file = "'" + volume.MakeFile("KIVELDemo/DemoFactorial") + "'";
    volume.MakeFile("Other/DemoFactorial");
    std::string at = " --volume '" + volume.Root() + "' ";
    struct Case {
        std::string arguments;
        int status;
        std::string out;
    } cases[] = {
        {"attr set " + file + " BEOS:TYPE application/x-BMessageProtocol --type mime", 0, ""},
        {"attr set " + file + " META:tid FACT", 0, ""},
        {"attr set " + file + " count -5 --type int32", 0, ""},
        {"attr set " + file + " count five --type int32", 64, ""},
        {"attr list " + file, 0,
         "BEOS:TYPE                MIMS           31  \"application/x-BMessageProtocol\"\n"
         "META:tid                 CSTR            5  \"FACT\"\n"
         "count                    LONG            4  -5\n"},
        {"attr get " + file + " META:tid", 0, "FACT\n"},
        {"attr get --raw " + file + " META:tid", 0, std::string("FACT", 5)},
        {"attr get " + file + " missing", 66, ""},
        {"query" + at + "'(BEOS:TYPE==\"application/x-BMessageProtocol\")&&(name==\"DemoFactorial\")'", 0,
         volume.Path("KIVELDemo/DemoFactorial") + "\n"},
        {"query" + at + "'name==\"DemoFactorial\"'", 0,
         volume.Path("KIVELDemo/DemoFactorial") + "\n" + volume.Path("Other/DemoFactorial") + "\n"},
        {"query" + at + "'count<0 && name==\"DemoFactorial\"'", 0, volume.Path("KIVELDemo/DemoFactorial") + "\n"},
        {"query" + at + "'name=='", 64, ""},
        {"query --volume '" + volume.Path("missing") + "' 'name==\"x\"'", 66, ""},
        {"attr rm " + file + " count", 0, ""},
        {"attr rm " + file + " count", 66, ""},
        {"attr list '" + volume.Path("missing") + "'", 66, ""},
    };
    for (const Case& c : cases) {
        Outcome outcome = Kivel(c.arguments);
        EXPECT_EQ(outcome.status, c.status) << c.arguments;
        EXPECT_EQ(outcome.out, c.out) << c.arguments;
    }
}

// With no setting at all, the volume is in the home directory the user database names, as the
// kit finds it; the tool once looked in "/.local/share" instead. `service show` of a service
// that cannot exist names the place it looked in, and writes nothing.
TEST(Tool, ServiceLooksWhereTheKitDoesWithoutHome)
{
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    std::string expected = std::string(user->pw_dir) + "/.local/share/kivel/boot";
    if (char* resolved = ::realpath(expected.c_str(), nullptr)) {
        expected = resolved;
        std::free(resolved);
    }
    Outcome outcome = Kivel("service show NoSuchGroup-kivel-test NoSuchService-kivel-test", true,
                            "env -u HOME -u XDG_DATA_HOME -u KIVEL_BOOT_VOLUME ");
    EXPECT_EQ(outcome.status, 66);
    // "cannot query the boot volume PATH: ..." or "no service ... on PATH".
    EXPECT_TRUE(outcome.out.find(" " + expected + ":") != std::string::npos
                || outcome.out.find(" " + expected + "\n") != std::string::npos)
        << outcome.out;
}

} // namespace
