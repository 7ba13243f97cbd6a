// OpenService over small boot volumes built per test: which file it finds, what it reads,
// which alerts it shows and what it returns.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/xattr.h>

#include <Roster.h>
#include <kivel.h>

#include "ChildProcesses.h"

using kivel::test::IsolatedSystem;

namespace {

constexpr const char* kDaemon = "application/x-vnd.hdw-KIVEL";
// No test file holds this code, so finding it in fWhat after a lookup shows that OpenService wrote
// nothing there.
constexpr int32 kUntouched = 0x12345678;

// A description file's attributes, each stored as given (a std::string keeps any NUL in it).
struct ServiceFile {
    std::string path; // below the volume
    // The defaults describe a file that matches and reads without alerts, so a test changes only
    // what it is about. The type is not optional and is written for every file; the others are
    // left out when they hold no value.
    std::string type = std::string("application/x-BMessageProtocol") + '\0';
    std::optional<std::string> node = std::string("localhost") + '\0';
    std::optional<std::string> signature = std::string("application/x-vnd.hdw-KVSV") + '\0';
    std::optional<std::string> tid = std::string("FACT") + '\0';
};

std::string Z(const std::string& text)
{
    // The terminator becomes part of the string's size, so it is stored in the attribute too.
    return text + '\0';
}

class OpenServiceTest : public ::testing::Test {
protected:
    void Write(const ServiceFile& file)
    {
        std::filesystem::path path = std::filesystem::path(fSystem.BootVolume()) / file.path;
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so the file exists before its
        // attributes are set. Writing to an existing path replaces the contents but keeps old
        // attributes: a field left empty does not remove one set earlier.
        std::ofstream(path.string()) << "not read by the lookup\n";
        auto set = [&](const char* name, const std::optional<std::string>& value) {
            if (value) {
                // Linux lets ordinary programs set attributes under "user.". The size is passed as
                // it is, with or without a terminator, and the flag 0 creates the attribute or
                // replaces it. A failed ASSERT leaves only the lambda.
                ASSERT_EQ(::setxattr(path.c_str(), (std::string("user.") + name).c_str(), value->data(),
                                     value->size(), 0), 0);
            }
        };
        set("BEOS:TYPE", file.type);
        set("META:snode", file.node);
        set("META:ssig", file.signature);
        set("META:tid", file.tid);
    }

    void StartDaemon()
    {
        fSystem.StartApp(kivel::test::TestBinDir() + "/test-server", {kDaemon}, kDaemon);
    }

    // Runs the lookup, keeping what it printed as alerts.
    KIVEL_Messenger* Lookup(const char* group = "KIVELDemo", const char* service = "DemoFactorial")
    {
        // Reset for each lookup, so a code left by an earlier one cannot pass for a new one. The
        // caller deletes the messenger that is returned.
        fWhat = kUntouched;
        testing::internal::CaptureStderr();
        KIVEL_Messenger* messenger = OpenService(group, service, &fWhat);
        fAlerts = testing::internal::GetCapturedStderr();
        return messenger;
    }

    // The node and signature a messenger puts in its envelopes, as the stand-in daemon echoes them.
    std::pair<std::string, std::string> EnvelopeOf(KIVEL_Messenger* messenger)
    {
        BMessage request('FACT');
        BMessage reply;
        EXPECT_EQ(messenger->SendMessage(&request, &reply, B_INFINITE_TIMEOUT, B_INFINITE_TIMEOUT), B_OK);
        // Stays empty if the reply lacks the field, so the caller's comparison fails instead of
        // reading a null pointer.
        const char* node = "";
        const char* signature = "";
        reply.FindString("ServerNode", &node);
        reply.FindString("ServerSignature", &signature);
        // Copied into strings here, because both pointers lead into `reply`, which ends with this
        // function.
        return {node, signature};
    }

    // Made anew with the fixture, so each test starts with its own volume and without a daemon.
    IsolatedSystem fSystem;
    int32 fWhat = kUntouched;
    std::string fAlerts;
};

std::string Alert(const std::string& text)
{
    // One line for each alert, so several expected alerts can simply be joined with +.
    return "alert (stop): " + text + "\n";
}

TEST_F(OpenServiceTest, FindsTheServiceAndAimsAtTheDaemon)
{
    // The group directory lies below "apps" here: it need not be at the top of the volume.
    Write({"apps/KIVELDemo/DemoFactorial"});
    StartDaemon();
    KIVEL_Messenger* messenger = Lookup();
    ASSERT_NE(messenger, nullptr);
    EXPECT_EQ(fAlerts, "");
    EXPECT_EQ(fWhat, static_cast<int32>('FACT'));
    EXPECT_TRUE(messenger->IsValid());
    EXPECT_EQ(messenger->Team(), be_roster->TeamFor(kDaemon));
    auto [node, signature] = EnvelopeOf(messenger);
    EXPECT_EQ(node, "localhost");
    EXPECT_EQ(signature, "application/x-vnd.hdw-KVSV");
    delete messenger;
}

TEST_F(OpenServiceTest, FilesThatDoNotMatchAreNotFoundAndNothingIsShown)
{
    struct Case {
        const char* name;
        ServiceFile file;
    };
    ServiceFile otherType{"KIVELDemo/DemoFactorial"};
    otherType.type = Z("text/plain");
    const Case cases[] = {
        {"group differs in letter case", {"kivelDemo/DemoFactorial"}},
        {"service differs in letter case", {"KIVELDemo/demoFactorial"}},
        {"in a subdirectory of the group", {"KIVELDemo/sub/DemoFactorial"}},
        {"another file type", otherType},
        {"a name that is only a prefix", {"KIVELDemo/DemoFactorialX"}},
    };
    // With the daemon running, a null result can only come from the search and not from a missing
    // daemon.
    StartDaemon();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both spellings are removed, so each case sees only its own file and no attributes from
        // the case before.
        std::filesystem::remove_all(fSystem.BootVolume() + "/KIVELDemo");
        std::filesystem::remove_all(fSystem.BootVolume() + "/kivelDemo");
        Write(c.file);
        EXPECT_EQ(Lookup(), nullptr);
        EXPECT_EQ(fAlerts, "");
        EXPECT_EQ(fWhat, kUntouched);
    }
}

TEST_F(OpenServiceTest, NoFileAtAllShowsNoAlertEvenWithoutDaemon)
{
    // No daemon runs here either, yet its alert stays away: a search that finds nothing ends the
    // lookup before the daemon matters.
    EXPECT_EQ(Lookup(), nullptr);
    EXPECT_EQ(fAlerts, "");
    EXPECT_EQ(fWhat, kUntouched);
}

TEST_F(OpenServiceTest, DaemonAbsentShowsItsAlertAfterTheCodeWasRead)
{
    Write({"KIVELDemo/DemoFactorial"});
    EXPECT_EQ(Lookup(), nullptr);
    EXPECT_EQ(fAlerts, Alert("OpenService( ): Please start kiveld before trying to use kivel."));
    // The code is set although no messenger is returned, so a caller cannot take a changed code as
    // a sign of success.
    EXPECT_EQ(fWhat, static_cast<int32>('FACT'));
}

TEST_F(OpenServiceTest, RequestCodeIsBuiltByteByByte)
{
    struct Case {
        std::string tid;
        uint32 code;
    };
    // The first character fills the highest byte: 'F', 'A', 'C', 'T' are 0x46, 0x41, 0x43, 0x54
    // and give 0x46414354. Widened as a signed char, 0xC3 would also set the bits above it and
    // spoil the 0x46 and 0x41.
    const Case cases[] = {
        {Z("FACT"), 0x46414354},
        {Z("FACTORY"), 0x46414354},      // seven characters: the first four count
        {Z("FAC"), 0x46414300},          // three: the terminator is the low byte
        {Z("FA\xC3T"), 0x4641C354},      // a byte of 0x80 or more fills only its own eight bits
        {"ADD_", 0x4144445F},            // stored without a terminator, as setfattr writes it
        {Z("F"), 0x46000000},            // shorter still: the missing bytes are zero
    };
    StartDaemon();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tid);
        ServiceFile file{"KIVELDemo/DemoFactorial"};
        file.tid = c.tid;
        // Written to the same path each time; the new type code replaces the previous one.
        Write(file);
        KIVEL_Messenger* messenger = Lookup();
        ASSERT_NE(messenger, nullptr);
        EXPECT_EQ(static_cast<uint32>(fWhat), c.code);
        EXPECT_EQ(fAlerts, "");
        delete messenger;
    }
}

TEST_F(OpenServiceTest, FailingReadOfTheTypeLeavesTheCodeButStillGivesAMessenger)
{
    ServiceFile file{"KIVELDemo/DemoFactorial"};
    // Only the request code is missing. That costs an alert and leaves the caller's value alone,
    // but node and signature are enough for a messenger.
    file.tid.reset();
    Write(file);
    StartDaemon();
    KIVEL_Messenger* messenger = Lookup();
    ASSERT_NE(messenger, nullptr);
    EXPECT_EQ(fAlerts, Alert("OpenService( ):  ReadAttr( ) returned B_ENTRY_NOT_FOUND"));
    EXPECT_EQ(fWhat, kUntouched);
    delete messenger;
}

TEST_F(OpenServiceTest, MissingNodeOrSignatureGivesNoMessenger)
{
    ServiceFile file{"KIVELDemo/DemoFactorial"};
    file.node.reset();
    file.signature.reset();
    Write(file);
    StartDaemon();
    EXPECT_EQ(Lookup(), nullptr);
    // Two alerts, because a failed read of one attribute does not keep the other from being read.
    EXPECT_EQ(fAlerts, Alert("OpenService( ):  ReadAttr( ) returned B_ENTRY_NOT_FOUND")
                           + Alert("OpenService( ):  ReadAttr( ) returned B_ENTRY_NOT_FOUND"));
    EXPECT_EQ(fWhat, static_cast<int32>('FACT'));
}

TEST_F(OpenServiceTest, TheFirstDeliveredOfTwoMatchingFilesWins)
{
    ServiceFile first{"a/KIVELDemo/DemoFactorial"};
    first.tid = Z("AAAA");
    // The second has no attributes at all: reading it would show alerts.
    ServiceFile second{"b/KIVELDemo/DemoFactorial"};
    // The type stays as it is, so this file matches too and the lookup really has two to choose
    // from.
    second.node.reset();
    second.signature.reset();
    second.tid.reset();
    Write(first);
    Write(second);
    StartDaemon();
    // Repeated to show that the choice is the same from one lookup to the next.
    for (int i = 0; i < 3; ++i) {
        KIVEL_Messenger* messenger = Lookup();
        ASSERT_NE(messenger, nullptr);
        EXPECT_EQ(fWhat, static_cast<int32>('AAAA'));
        EXPECT_EQ(fAlerts, "");
        delete messenger;
    }
}

TEST_F(OpenServiceTest, OverLongValuesAreRefusedNotCut)
{
    StartDaemon();
    ServiceFile longNode{"KIVELDemo/DemoFactorial"};
    // One more than the limit: 64 characters and a terminator, where 63 and a terminator are
    // accepted below.
    longNode.node = Z(std::string(64, 'n'));
    Write(longNode);
    EXPECT_EQ(Lookup(), nullptr);
    EXPECT_EQ(fAlerts, Alert("OpenService( ):  META:snode is longer than 63 characters"));

    ServiceFile longSignature{"KIVELDemo/DemoFactorial"};
    // "application/" has 12 characters, so 12 + 228 is 240, one over the limit of 239.
    longSignature.signature = Z("application/" + std::string(228, 's'));
    Write(longSignature);
    EXPECT_EQ(Lookup(), nullptr);
    EXPECT_EQ(fAlerts, Alert("OpenService( ):  META:ssig is longer than 239 characters"));

    // The defaults also replace the long signature left on the same path, so only the type code is
    // too long now.
    ServiceFile longType{"KIVELDemo/DemoFactorial"};
    longType.tid = Z("FACTORYX");
    Write(longType);
    KIVEL_Messenger* messenger = Lookup();
    // Unlike a long node or signature, a long type code does not cost the messenger, just as a
    // missing one does not.
    ASSERT_NE(messenger, nullptr);
    EXPECT_EQ(fAlerts, Alert("OpenService( ):  META:tid is longer than 7 characters"));
    EXPECT_EQ(fWhat, kUntouched);
    delete messenger;

    // At the limits exactly, the values are taken whole.
    ServiceFile atLimits{"KIVELDemo/DemoFactorial"};
    atLimits.node = Z(std::string(63, 'n'));
    // 12 + 227 is exactly 239.
    atLimits.signature = Z("application/" + std::string(227, 's'));
    Write(atLimits);
    messenger = Lookup();
    ASSERT_NE(messenger, nullptr);
    auto [node, signature] = EnvelopeOf(messenger);
    EXPECT_EQ(node, std::string(63, 'n'));
    EXPECT_EQ(signature.size(), 239u);
    delete messenger;
}

TEST_F(OpenServiceTest, ValuesWithoutTerminatorEndWhereTheirBytesEnd)
{
    ServiceFile file{"KIVELDemo/DemoFactorial"};
    // These attributes end with their last character, so the lookup has to end the strings by the
    // size it read; leftover bytes would show up in the echoed node or signature.
    file.node = std::string("nodeA");
    file.signature = std::string("application/x-vnd.hdw-KVSV");
    file.tid = std::string("FACT");
    Write(file);
    StartDaemon();
    KIVEL_Messenger* messenger = Lookup();
    ASSERT_NE(messenger, nullptr);
    EXPECT_EQ(fWhat, static_cast<int32>('FACT'));
    auto [node, signature] = EnvelopeOf(messenger);
    EXPECT_EQ(node, "nodeA");
    EXPECT_EQ(signature, "application/x-vnd.hdw-KVSV");
    delete messenger;
}

} // namespace
