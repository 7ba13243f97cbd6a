// What the directory of nodes makes of other daemons' answers: their rosters merged into the
// one the tool gets, and what a daemon with launch folders says it can start.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <Message.h>

#include "ChildProcesses.h"
#include "NodeDirectory.h"
#include "ProgramIndex.h"
#include "RelayProtocol.h"

namespace {

using namespace kivel::relay;
using namespace kivel::relay::nodes;

struct App {
    int32 team;
    const char* signature;
};

BMessage RosterOf(const char* node, int32 daemonTeam, int64 started, const std::vector<App>& apps)
{
    BMessage roster(kRosterReply);
    for (const App& app : apps) {
        roster.AddInt32(kRosterTeamField, app.team);
        roster.AddString(kRosterSignatureField, app.signature);
        roster.AddInt32(kRosterFlagsField, 0);
        roster.AddString(kRosterPathField, (std::string("/bin/") + app.signature).c_str());
    }
    if (node != nullptr) {
        BMessage daemon;
        daemon.AddString(kNodeNameField, node);
        daemon.AddInt32(kNodeTeamField, daemonTeam);
        daemon.AddInt64(kNodeStartedField, started);
        roster.AddMessage(kRosterDaemonField, &daemon);
    }
    return roster;
}

struct Merged {
    int32 team;
    std::string signature;
    std::string path;
    std::string node;
    int32 daemonTeam;
    bool operator==(const Merged&) const = default;
};

std::vector<Merged> Read(const BMessage& merged)
{
    std::vector<Merged> apps;
    int32 team;
    for (int32 i = 0; merged.FindInt32(kRosterTeamField, i, &team) == B_OK; ++i) {
        const char* signature = "";
        const char* path = "";
        const char* node = "";
        int32 daemonTeam = 0;
        EXPECT_EQ(merged.FindString(kRosterSignatureField, i, &signature), B_OK);
        EXPECT_EQ(merged.FindString(kRosterPathField, i, &path), B_OK);
        EXPECT_EQ(merged.FindString(kRosterNodeField, i, &node), B_OK);
        EXPECT_EQ(merged.FindInt32(kRosterDaemonTeamField, i, &daemonTeam), B_OK);
        apps.push_back({team, signature, path, node, daemonTeam});
    }
    return apps;
}

TEST(NodeDirectory, RostersMergeDaemonAfterDaemonEachApplicationWithItsDaemon)
{
    // Two daemons of node b (the later started answering first), one of c, and one that does
    // not say which it is.
    BMessage later = RosterOf("B", 20, 2000, {{21, "x-later"}, {22, "x-shared"}});
    BMessage earlier = RosterOf("b", 10, 1000, {{11, "x-earlier"}, {12, "x-shared"}});
    BMessage other = RosterOf("a", 30, 5000, {{31, "x-c"}});
    BMessage anonymous = RosterOf(nullptr, 0, 0, {{41, "x-unsaid"}});
    BMessage empty = RosterOf("b", 50, 500, {});

    BMessage merged = NodeDirectory::MergedRoster({&later, &anonymous, &earlier, &other, &empty}, "b");
    EXPECT_EQ(merged.what, kRosterReply);
    std::vector<Merged> expected = {
        {31, "x-c", "/bin/x-c", "a", 30},
        // Node b by its daemons' starts, whatever the case of the name each gives; the one
        // that does not say is b's, started at the epoch for all it tells, under no team.
        {41, "x-unsaid", "/bin/x-unsaid", "b", -1},
        {11, "x-earlier", "/bin/x-earlier", "b", 10},
        {12, "x-shared", "/bin/x-shared", "b", 10},
        {21, "x-later", "/bin/x-later", "B", 20},
        {22, "x-shared", "/bin/x-shared", "B", 20},
    };
    EXPECT_EQ(Read(merged), expected);
    EXPECT_TRUE(Read(NodeDirectory::MergedRoster({}, "b")).empty());
}

TEST(ProgramIndex, SignaturesAreThoseItsFoldersCarry)
{
    kivel::test::TempDir first("kivel-launch");
    kivel::test::TempDir second("kivel-launch");
    const std::string server = kivel::test::TestBinDir() + "/relay-launched-server";
    std::filesystem::create_symlink(server, first.Path() + "/server");
    std::filesystem::create_symlink(server, second.Path() + "/again");
    std::filesystem::create_symlink("/bin/true", second.Path() + "/no-signature");
    ProgramIndex index({first.Path(), second.Path(), first.Path() + "/missing"});
    // One a program, in the order Find looks; a program without one is none.
    EXPECT_EQ(index.Signatures(),
              (std::vector<std::string>{"application/x-vnd.kivel-test-launched", "application/x-vnd.kivel-test-launched"}));
    EXPECT_EQ(index.Find("application/x-vnd.kivel-test-launched"), first.Path() + "/server");

    std::filesystem::remove(first.Path() + "/server");
    std::filesystem::remove(second.Path() + "/again");
    EXPECT_TRUE(index.Signatures().empty());
    EXPECT_TRUE(ProgramIndex({}).Signatures().empty());
}

} // namespace
