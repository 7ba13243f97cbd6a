// Where the runtime directory is when nothing names one, and which directories are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ChildProcesses.h"
#include "Errors.h"
#include "RuntimeDir.h"
#include "Sys.h"

using kivel::platform::RuntimeDirectory;
using kivel::test::TempDir;

namespace {

// Exercises how RuntimeDirectory picks, creates and vets a directory when its only input is the
// environment. The fixture saves and clears the four variables below and points HOME at a
// temporary folder, so a test starts with no directory named and sets only what it needs. The
// environment belongs to the whole process, so each case in a loop must overwrite or unset what
// the case before it left. Between them the tests cover the fallback order, refusal by mode or
// owner, and how much of a named path may be created.
constexpr const char* kVariables[] = {"KIVEL_RUNTIME_DIR", "XDG_RUNTIME_DIR", "XDG_STATE_HOME", "HOME"};

// Each test sets the variables it means and unsets the others; they are put back after.
class RuntimeDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            // The value is copied into a string before unsetenv, because the pointer from getenv
            // need not outlive a change to the environment.
            fSaved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
        ::setenv("HOME", fHome.Path().c_str(), 1);
    }

    void TearDown() override
    {
        for (const auto& [name, value] : fSaved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    TempDir fHome{"kivel-home"};
    // An empty optional means the variable was unset, which TearDown keeps apart from one set to
    // an empty string.
    std::vector<std::pair<std::string, std::optional<std::string>>> fSaved;
};

TEST_F(RuntimeDirTest, WithoutOneNamedItIsMadeInTheUsersOwnFolders)
{
    const std::string home = fHome.Path();
    struct Case {
        const char* what;
        const char* xdgRuntime; // null: unset
        const char* xdgState;
        std::string expected;
    };
    const Case cases[] = {
        {"nothing set but the home", nullptr, nullptr, home + "/.local/state/kivel/run"},
        {"a state folder", nullptr, "/state", home + "/state/kivel/run"},
        {"a session runtime folder", "/session", "/state", home + "/session/kivel"},
        {"relative folders do not count", "session", "state", home + "/.local/state/kivel/run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unsetenv("XDG_RUNTIME_DIR");
        ::unsetenv("XDG_STATE_HOME");
        // A value starting with a slash is placed under the home: "/state" becomes home +
        // "/state". "session" is passed as it stands, so it stays relative. Null leaves the
        // variable unset, as the loop has just made it.
        auto set = [&](const char* name, const char* value) {
            if (value != nullptr)
                ::setenv(name, value[0] == '/' ? (home + value).c_str() : value, 1);
        };
        set("XDG_RUNTIME_DIR", c.xdgRuntime);
        set("XDG_STATE_HOME", c.xdgState);
        std::string dir;
        // The last case expects the same path as the first, so it also shows that a directory made
        // earlier is accepted again.
        ASSERT_EQ(RuntimeDirectory(&dir), B_OK);
        EXPECT_EQ(dir, c.expected);
        struct stat info;
        ASSERT_EQ(::stat(dir.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // The mask keeps the setuid, setgid and sticky bits, so none of those may be set either.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_EQ(info.st_uid, ::geteuid());
    }
}

TEST_F(RuntimeDirTest, ADirectoryOthersCouldWriteToOrOwnIsRefused)
{
    struct Case {
        const char* what;
        mode_t mode;
        bool otherOwner;
        status_t expected;
    };
    // Write access is not the only ground for refusal: 0701 lets others merely pass through, and
    // is refused too.
    const Case cases[] = {
        {"open to everyone", 0777, false, B_PERMISSION_DENIED},
        {"open to the group", 0770, false, B_PERMISSION_DENIED},
        {"searchable by others", 0701, false, B_PERMISSION_DENIED},
        {"owned by another user", 0700, true, B_PERMISSION_DENIED},
        {"closed to everyone else", 0700, false, B_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("kivel-run");
        ASSERT_EQ(::chmod(dir.Path().c_str(), c.mode), 0);
        // The mode here is already 0700, so the foreign owner alone must cause the refusal.
        // Without the privilege to change owners, this one case is skipped and the loop goes on.
        if (c.otherOwner && ::chown(dir.Path().c_str(), 65534, 65534) != 0) {
            std::printf("skipped \"%s\": only root can give a folder away\n", c.what);
            continue;
        }
        ::setenv("KIVEL_RUNTIME_DIR", dir.Path().c_str(), 1);
        std::string chosen;
        EXPECT_EQ(RuntimeDirectory(&chosen), c.expected);
    }
    // The same for the folder made in the home, once someone opened it up.
    ::unsetenv("KIVEL_RUNTIME_DIR");
    std::string dir;
    ASSERT_EQ(RuntimeDirectory(&dir), B_OK);
    // Never another one: the folder of a session that runs may be the one found otherwise.
    ASSERT_EQ(dir.rfind(fHome.Path() + "/", 0), 0u) << dir;
    // The check above guards this chmod: rfind from position 0 gives 0 only if the path begins
    // with the home, so no directory outside it is opened up.
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    // The directory now exists with mode 0777, and the call must report that, not reset the mode
    // or fall back to another place.
    EXPECT_EQ(RuntimeDirectory(&dir), B_PERMISSION_DENIED);
}

// KIVEL_RUNTIME_DIR names one directory: it is made if it is missing, but never a tree that
// leads to it, and the refusal names the variable and the path.
TEST_F(RuntimeDirTest, ANamedDirectoryIsMadeOnlyWhereItsParentIs)
{
    const std::string home = fHome.Path();
    struct Case {
        const char* what;
        std::string named;
        status_t expected;
        std::string said; // on standard error
    };
    // For home + "/run2/" the parent has to be the home. Splitting at the last slash would give
    // home + "/run2", which is missing, and the case would fail.
    const Case cases[] = {
        {"a missing directory in a folder that is there", home + "/run", B_OK, ""},
        {"the same with a trailing slash", home + "/run2/", B_OK, ""},
        {"a missing directory in a missing folder", home + "/missing/run", B_ENTRY_NOT_FOUND,
         "KIVEL_RUNTIME_DIR names " + home + "/missing/run, but its parent " + home + "/missing does not exist"},
        {"a missing directory in a file", home + "/file/run", B_ENTRY_NOT_FOUND,
         "its parent " + home + "/file is not a directory"},
    };
    // Only the empty regular file matters here, as the parent in the last case; the descriptor is
    // a temporary.
    ASSERT_TRUE(kivel::platform::sys::UniqueFd(::open((home + "/file").c_str(), O_CREAT | O_WRONLY, 0600)).Valid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::setenv("KIVEL_RUNTIME_DIR", c.named.c_str(), 1);
        std::string dir;
        ::testing::internal::CaptureStderr();
        status_t status = RuntimeDirectory(&dir);
        // The capture ends before anything is asserted, since an early return would leave it
        // active and googletest allows one at a time.
        std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.expected);
        struct stat info;
        if (c.expected == B_OK) {
            ASSERT_EQ(::stat(c.named.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0700u);
            EXPECT_EQ(said, "");
        } else {
            // The expected text is a fragment, so the message may say more around it.
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
            EXPECT_NE(::stat(c.named.c_str(), &info), 0);
            EXPECT_NE(::stat((home + "/missing").c_str(), &info), 0) << "a tree was made";
        }
    }
}

} // namespace
