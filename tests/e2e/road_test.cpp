// The whole road through real processes: KVCL looks up the service, kiveld relays, KVSV answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sys/xattr.h>

#include <Roster.h>

#include "ChildProcesses.h"

using kivel::test::IsolatedSystem;

namespace {

constexpr const char* kDaemon = "application/x-vnd.hdw-KIVEL";
constexpr const char* kServer = "application/x-vnd.hdw-KVSV";

// The five report lines, whatever the clock says.
const std::regex kReport(
    "\nGot result == ([^,]+), ([0-9]+) times\\.\n\n"
    "     Ended   at:  [ 0-9.e+-]{19,}\n"
    "     Started at:  [ 0-9.e+-]{19,}\n"
    "                  -------------------\n"
    "Seconds elapsed:  [ 0-9.e+-]{19,}\n$");

// Each test gets a new fixture object and so an IsolatedSystem of its own. A test builds the
// situation it wants by which helpers it calls: leaving out AddDemoService or StartDaemon is how
// the failure cases are made.
class RoadTest : public ::testing::Test {
protected:
    std::string Bin(const char* program) { return kivel::test::BinDir() + "/" + program; }

    // Runs the kivel tool to completion, so the service description is in place before the caller
    // starts a daemon or client. It registers KIVELDemo/DemoFactorial as KVSV on localhost with
    // the code FACT.
    void AddDemoService()
    {
        std::string out = fSystem.RuntimeDir() + "/service-add.txt";
        pid_t add = fSystem.Start(Bin("kivel"),
                                  {"service", "add", "KIVELDemo", "DemoFactorial", "--node", "localhost",
                                   "--signature", kServer, "--tid", "FACT"},
                                  out);
        // A fatal assertion here leaves only this helper, not the calling test, which then runs on
        // and fails at its own checks. The tool's output is the failure text.
        ASSERT_EQ(fSystem.Wait(add), 0) << kivel::test::ReadFile(out);
    }

    // With `launch` the daemon is given the folder holding KVSV, which lets it start the server on
    // demand. Without it, a server that is not already running stays unreachable.
    void StartDaemon(bool launch = true)
    {
        std::vector<std::string> args;
        if (launch)
            args = {"--launch", kivel::test::BinDir()};
        fSystem.StartApp(Bin("kiveld"), args, kDaemon);
    }

    struct Run {
        int status;
        std::string out;
        std::string err;
    };

    // Runs KVCL with its standard output and error kept apart.
    Run RunClient(const std::string& tag = "kvcl")
    {
        std::string out = fSystem.RuntimeDir() + "/" + tag + ".out";
        std::string err = fSystem.RuntimeDir() + "/" + tag + ".err";
        // The shell receives the program and both paths as $0, $1 and $2, so none of them needs
        // quoting in the script. Because of exec, KVCL takes over the shell's process, and Wait
        // gets its status directly.
        pid_t client = fSystem.Start("/bin/sh", {"-c", "exec \"$0\" >\"$1\" 2>\"$2\"", Bin("KVCL"), out, err});
        int status = fSystem.Wait(client, 30000000);
        return {status, kivel::test::ReadFile(out), kivel::test::ReadFile(err)};
    }

    IsolatedSystem fSystem;
};

TEST_F(RoadTest, ClientReportsOneHundredRoundTripsThroughDaemonAndServer)
{
    AddDemoService();
    StartDaemon();
    Run run = RunClient();
    EXPECT_EQ(run.status, 0);
    std::smatch match;
    // regex_match must cover the whole output, so one stray line before or after the report fails
    // the test. The captures point into run.out, which has to stay alive and unchanged while they
    // are read.
    ASSERT_TRUE(std::regex_match(run.out, match, kReport)) << run.out;
    EXPECT_EQ(match[1], "9.33262e+157");
    EXPECT_EQ(match[2], "100");
    // The expected text is 41 characters long: 1 newline, 14 for "Got result == ", 12 for the
    // number, 2 for the comma and space, 3 for the count, 7 for " times." and 2 newlines.
    EXPECT_EQ(run.out.substr(0, 41), "\nGot result == 9.33262e+157, 100 times.\n\n");
    EXPECT_TRUE(be_roster->IsRunning(kServer)) << "the daemon should have started KVSV";
}

TEST_F(RoadTest, NoDescriptionFilePrintsOneLine)
{
    StartDaemon();
    Run run = RunClient();
    // The client exits with 0 even when it cannot reach the service, so the printed text is what
    // tells this case from success.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Can't access service\n");
    EXPECT_EQ(run.err, "");
}

TEST_F(RoadTest, DaemonAbsentShowsItsAlertThenTheLine)
{
    AddDemoService();
    Run run = RunClient();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "alert (stop): OpenService( ): Please start kiveld before trying to use kivel.\n");
    EXPECT_EQ(run.out, "Can't access service\n");
}

TEST_F(RoadTest, NoServerToReachEndsInTheErrorReplyAndAReportOfZero)
{
    AddDemoService();
    StartDaemon(false); // nothing starts KVSV, and it does not run
    Run run = RunClient();
    EXPECT_EQ(run.status, 0);
    const std::string head = "Got bad result\nSendMessage returned 0\n";
    // This has to be fatal: with output shorter than `head`, the substr call that follows would
    // throw instead of reporting a failure.
    ASSERT_EQ(run.out.substr(0, head.size()), head) << run.out;
    std::string rest = run.out.substr(head.size());
    size_t report = rest.find("\nGot result == ");
    ASSERT_NE(report, std::string::npos) << run.out;
    // Whatever lies between the two fixed lines and the report is the printed reply. It is
    // searched for single names only, so its layout may change without breaking the test.
    std::string dump = rest.substr(0, report);
    EXPECT_NE(dump.find("kver"), std::string::npos) << dump;
    EXPECT_NE(dump.find("kivel:status"), std::string::npos) << dump;
    EXPECT_NE(dump.find(kServer), std::string::npos) << "the reason names the server: " << dump;
    std::smatch match;
    // The tail begins at the newline before "Got result", which kReport requires. It needs a named
    // string because the match keeps iterators into it.
    std::string tail = rest.substr(report);
    ASSERT_TRUE(std::regex_match(tail, match, kReport)) << tail;
    EXPECT_EQ(match[1], "0");
    EXPECT_EQ(match[2], "0");
}

TEST_F(RoadTest, SeveralClientsAtOnceEachGetTheirHundred)
{
    AddDemoService();
    StartDaemon();
    constexpr int kClients = 4;
    std::vector<pid_t> clients;
    // All clients are started before the first is waited for, so their calls can overlap at the
    // daemon and server. Each writes to a file of its own to keep the reports from mixing.
    for (int i = 0; i < kClients; ++i) {
        std::string out = fSystem.RuntimeDir() + "/client" + std::to_string(i) + ".out";
        clients.push_back(fSystem.Start(Bin("KVCL"), {}, out));
    }
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fSystem.Wait(clients[static_cast<size_t>(i)], 30000000), 0);
        std::string out = kivel::test::ReadFile(fSystem.RuntimeDir() + "/client" + std::to_string(i) + ".out");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(out, match, kReport)) << out;
        EXPECT_EQ(match[2], "100");
    }
}

} // namespace
