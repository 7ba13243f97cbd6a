// Entries, paths and the volume they sit on, the edges of the tree included.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Entry.h"
#include "FindDirectory.h"
#include "Fixture.h"
#include "Path.h"
#include "Volume.h"
#include "VolumeRoster.h"

namespace {

using kivel::test::TempVolume;

// Gives "<error>" in place of a status, so a caller can check success and failure with one string
// comparison.
std::string NameOf(const BEntry& entry)
{
    char name[B_FILE_NAME_LENGTH];
    return entry.GetName(name) == B_OK ? name : "<error>";
}

// Works like NameOf for the full path. The string is copied out before the local BPath goes, so
// the result stays valid.
std::string PathOf(const BEntry& entry)
{
    BPath path;
    return entry.GetPath(&path) == B_OK ? path.Path() : "<error>";
}

// Climbs from a file to the volume root, to the directory above it and at last to "/". The
// variable above is used twice on purpose: its value from the second step shows whether the
// failing call at "/" wrote to it.
TEST(Entries, ParentAndNameAtTheVolumeRoot)
{
    TempVolume volume;
    std::string file = volume.MakeFile("DemoFactorial");

    BEntry entry(file.c_str());
    ASSERT_EQ(entry.InitCheck(), B_OK);
    EXPECT_EQ(NameOf(entry), "DemoFactorial");
    // A file directly in the root has the root for parent, named after the volume.
    BEntry parent;
    ASSERT_EQ(entry.GetParent(&parent), B_OK);
    EXPECT_EQ(PathOf(parent), volume.Root());
    EXPECT_EQ(NameOf(parent), "boot");
    // The root of a volume is an ordinary directory of the one tree.
    BEntry above;
    ASSERT_EQ(parent.GetParent(&above), B_OK);
    // The expected value is worked out from the text of the root path: a root of /tmp/x/boot would
    // give /tmp/x here.
    EXPECT_EQ(PathOf(above), std::filesystem::path(volume.Root()).parent_path().string());
    // Only "/" has no parent; the out-argument stays as it was.
    BEntry top("/");
    ASSERT_EQ(top.InitCheck(), B_OK);
    EXPECT_EQ(NameOf(top), "/");
    EXPECT_EQ(top.GetParent(&above), B_ENTRY_NOT_FOUND);
    EXPECT_EQ(PathOf(above), std::filesystem::path(volume.Root()).parent_path().string());
    // An entry may be its own parent's out-argument.
    ASSERT_EQ(entry.GetParent(&entry), B_OK);
    // The object is source and target at once, so its old directory and name must be read before
    // they are overwritten. Here the file entry has turned into the volume root.
    EXPECT_EQ(PathOf(entry), volume.Root());
}

TEST(Entries, SettingResolvesDirectoriesButNotTheLastName)
{
    TempVolume volume;
    std::string file = volume.MakeFile("group/service");
    // The two links split the rule in half: alias is a link in the last place of a path, dirlink
    // is a link on the way to the last name.
    volume.MakeLink("alias", "group/service");
    volume.MakeLink("dirlink", "group");

    // For rows with B_OK, resolved is joined to the root and compared with the entry's path. For
    // the other rows it is not read, and the name lookup must fail instead. A status of B_OK with
    // exists false is a valid pair: the directory is there and the last name is still free, as
    // with group/later.
    struct Case {
        const char* what;
        std::string path;
        bool traverse;
        status_t status;
        std::string resolved; // relative to the root
        bool exists;
    } cases[] = {
        {"a file", volume.Path("group/service"), false, B_OK, "group/service", true},
        {"dot and dot-dot", volume.Path("group/./../group/service"), false, B_OK, "group/service", true},
        {"a link, kept", volume.Path("alias"), false, B_OK, "alias", true},
        {"a link, traversed", volume.Path("alias"), true, B_OK, "group/service", true},
        {"through a linked directory", volume.Path("dirlink/service"), false, B_OK, "group/service", true},
        {"a name not there yet", volume.Path("group/later"), false, B_OK, "group/later", false},
        {"in a missing directory", volume.Path("nowhere/x"), false, B_ENTRY_NOT_FOUND, "", false},
        {"under a file", volume.Path("group/service/x"), false, B_NOT_A_DIRECTORY, "", false},
        {"an empty path", "", false, B_ENTRY_NOT_FOUND, "", false},
        {"a name too long", volume.Path(std::string(256, 'n')), false, B_NAME_TOO_LONG, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BEntry entry(c.path.c_str(), c.traverse);
        ASSERT_EQ(entry.InitCheck(), c.status);
        // Exists is asked of entries that failed to initialize too, and must answer false for
        // them.
        EXPECT_EQ(entry.Exists(), c.exists);
        if (c.status == B_OK)
            EXPECT_EQ(PathOf(entry), volume.Path(c.resolved));
        else
            EXPECT_EQ(NameOf(entry), "<error>");
    }
    // Built without the traverse argument, so the entry stays on the link, and the type checks
    // describe the link and not the file it names.
    BEntry link(volume.Path("alias").c_str());
    EXPECT_TRUE(link.IsSymLink());
    EXPECT_FALSE(link.IsFile());
    EXPECT_TRUE(BEntry(file.c_str()).IsFile());
    EXPECT_TRUE(BEntry(volume.Path("group").c_str()).IsDirectory());
    // The cast gives the null pointer the type of a path, which settles the constructor overload.
    EXPECT_EQ(BEntry((const char*)nullptr).InitCheck(), B_BAD_VALUE);
    // The two paths differ as text, but dirlink resolves to group, so both entries end up with the
    // same directory and name.
    EXPECT_TRUE(BEntry(file.c_str()) == BEntry(volume.Path("dirlink/service").c_str()));
}

TEST(Entries, RelativePathsStartAtTheWorkingDirectory)
{
    TempVolume volume;
    volume.MakeFile("group/service");
    // The working directory belongs to the whole process, so it is saved here and put back before
    // the results are checked.
    std::string saved = std::filesystem::current_path().string();
    ASSERT_EQ(::chdir(volume.Path("group").c_str()), 0);
    BEntry entry("service");
    // From inside group, "../group" climbs to the volume root and comes down again, so this path
    // has to be resolved against the working directory and not merely joined.
    BPath path("../group", "service");
    ASSERT_EQ(::chdir(saved.c_str()), 0);
    // By now the process is back in the old directory. The right answer shows that the relative
    // names were resolved when the objects were built, not when they are read.
    EXPECT_EQ(PathOf(entry), volume.Path("group/service"));
    EXPECT_STREQ(path.Path(), volume.Path("group/service").c_str());
}

TEST(Paths, LeafParentAppendAndNormalizing)
{
    TempVolume volume;
    volume.MakeFile("a/b");
    BPath path(volume.Path("a").c_str(), "b");
    ASSERT_EQ(path.InitCheck(), B_OK);
    EXPECT_STREQ(path.Leaf(), "b");
    BPath parent;
    ASSERT_EQ(path.GetParent(&parent), B_OK);
    EXPECT_TRUE(parent == volume.Path("a").c_str());
    ASSERT_EQ(parent.Append("c/d"), B_OK);
    EXPECT_TRUE(parent == volume.Path("a/c/d").c_str()); // no need to exist: not normalized
    // Append takes relative text and refuses a leading slash; the constructor with a directory and
    // a leaf keeps the same rule.
    EXPECT_EQ(parent.Append("/abs"), B_BAD_VALUE);
    EXPECT_EQ(BPath("/x", "/y").InitCheck(), B_BAD_VALUE);
    // Components that need it are resolved, so their directories must exist.
    EXPECT_TRUE(BPath((volume.Path("a") + "//./b/").c_str()) == volume.Path("a/b").c_str());
    // Cancelling "missing/.." as text would leave a good path to x in the root. The error shows
    // that the directory is looked up before ".." is applied.
    EXPECT_EQ(BPath(volume.Path("missing/../x").c_str()).InitCheck(), B_ENTRY_NOT_FOUND);
    BPath root("/");
    // The leaf of "/" is an empty string, while the path of an object that was not set, below, is
    // a null pointer.
    EXPECT_STREQ(root.Leaf(), "");
    EXPECT_EQ(root.GetParent(&parent), B_ENTRY_NOT_FOUND);
    BPath unset;
    EXPECT_EQ(unset.InitCheck(), B_NO_INIT);
    EXPECT_EQ(unset.Path(), nullptr);
}

TEST(Volumes, BootVolumeFollowsTheEnvironment)
{
    TempVolume volume;
    BVolumeRoster roster;
    BVolume boot;
    ASSERT_EQ(roster.GetBootVolume(&boot), B_OK);
    EXPECT_EQ(boot.InitCheck(), B_OK);
    char name[B_FILE_NAME_LENGTH];
    ASSERT_EQ(boot.GetName(name), B_OK);
    EXPECT_STREQ(name, "boot");
    EXPECT_TRUE(boot.KnowsQuery());
    EXPECT_TRUE(boot.KnowsAttr());
    struct stat st;
    ASSERT_EQ(::stat(volume.Root().c_str(), &st), 0);
    // The device number is the st_dev of the volume's root directory, and a volume built from that
    // number alone equals the one from the roster.
    EXPECT_EQ(boot.Device(), st.st_dev);
    EXPECT_TRUE(BVolume(boot.Device()) == boot);

    // The only volume is the boot volume.
    BVolume next;
    EXPECT_EQ(roster.GetNextVolume(&next), B_OK);
    EXPECT_TRUE(next == boot);
    // With one volume in the list, the second call is past the end, which is reported as
    // B_BAD_VALUE. Rewind makes the same volume available again.
    EXPECT_EQ(roster.GetNextVolume(&next), B_BAD_VALUE);
    roster.Rewind();
    EXPECT_EQ(roster.GetNextVolume(&next), B_OK);

    ::setenv("KIVEL_BOOT_VOLUME", volume.Path("missing").c_str(), 1);
    BVolume untouched;
    // The same roster object succeeded before the setting changed, so the setting is looked up on
    // each request and not kept from the first one.
    EXPECT_EQ(roster.GetBootVolume(&untouched), B_ENTRY_NOT_FOUND);
    EXPECT_EQ(untouched.InitCheck(), B_NO_INIT);
    // One volume has been handed out since the last rewind. Without this call the B_BAD_VALUE
    // below could come from the end of the list instead of the missing volume.
    roster.Rewind();
    EXPECT_EQ(roster.GetNextVolume(&untouched), B_BAD_VALUE);
    EXPECT_EQ(roster.GetBootVolume(nullptr), B_BAD_VALUE);
}

// The boot volume's place, asked of the kit: resolved where it exists, named where it does
// not, made on request.
TEST(Volumes, FindDirectoryNamesTheBootVolume)
{
    TempVolume volume;
    const std::string link = volume.MakeLink("link", volume.Root());
    const std::string file = volume.MakeFile("file");
    // The path is compared for rows with B_OK. The flag existsAfter asks whether the setting names
    // a directory once the call is done, so it is false for the row with a plain file although
    // that file exists.
    struct Case {
        const char* what;
        std::string setting;
        bool create;
        status_t status;
        std::string path;
        bool existsAfter;
    } cases[] = {
        {"the volume through a link", link, false, B_OK, volume.Root(), true},
        {"a volume not made yet", volume.Path("later/boot"), false, B_OK, volume.Path("later/boot"), false},
        {"made on request", volume.Path("made/boot"), true, B_OK, volume.Path("made/boot"), true},
        {"a file in its place", file, false, B_NOT_A_DIRECTORY, "", false},
        {"a file on its way", file + "/boot", true, B_NOT_A_DIRECTORY, "", false},
    };
    for (const Case& c : cases) {
        ::setenv("KIVEL_BOOT_VOLUME", c.setting.c_str(), 1);
        // A value the function would not produce here, so a failed call that still writes to the
        // path is noticed.
        BPath path("/untouched");
        EXPECT_EQ(find_directory(B_BEOS_BOOT_DIRECTORY, &path, c.create), c.status) << c.what;
        EXPECT_STREQ(path.Path(), c.status == B_OK ? c.path.c_str() : "/untouched") << c.what;
        struct stat st;
        // stat follows links, so the row with the link counts as a directory. The mode is read
        // after stat has succeeded, since st is not filled in otherwise.
        EXPECT_EQ(::stat(c.setting.c_str(), &st) == 0 && S_ISDIR(st.st_mode), c.existsAfter) << c.what;
    }
    // The row "made/boot" had to create two levels. This looks at the upper one, which must be
    // closed to group and others as well; the mask drops the file type bits from the mode.
    struct stat made;
    ASSERT_EQ(::stat(volume.Path("made").c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 0777, 0700u);

    ::setenv("KIVEL_BOOT_VOLUME", volume.Root().c_str(), 1);
    BPath path;
    // One volume is filled in by the roster and the other is left unset, to show that an optional
    // volume argument must be initialized when it is given.
    BVolume boot, unset;
    ASSERT_EQ(BVolumeRoster().GetBootVolume(&boot), B_OK);
    EXPECT_EQ(find_directory(B_BEOS_BOOT_DIRECTORY, &path, false, &boot), B_OK);
    EXPECT_EQ(find_directory(B_BEOS_BOOT_DIRECTORY, &path, false, &unset), B_BAD_VALUE);
    EXPECT_EQ(find_directory(static_cast<directory_which>(0), &path), B_BAD_VALUE);
    EXPECT_EQ(find_directory(B_BEOS_BOOT_DIRECTORY, nullptr), B_BAD_VALUE);
}

} // namespace
