/*
 * Works out the boot volume's directory from the environment and checks or creates it on disk. The
 * setting is plain text and may be relative; finding the volume resolves that text through the
 * file system. Making it creates the directories and then runs the same find, so both judge
 * success alike.
 */
#include "BootVolume.h"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PathUtil.h"
#include "Sys.h"

namespace kivel::platform::storage {

namespace {

// An empty variable counts as unset; otherwise an empty XDG_DATA_HOME would join to /kivel/boot,
// directly under the root.
const char* NonEmptyEnv(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

} // namespace

std::string BootVolumeSetting()
{
    // Taken whole: kivel/boot is added to the two defaults below, not to this one.
    if (const char* configured = NonEmptyEnv("KIVEL_BOOT_VOLUME"))
        return configured;
    std::string data;
    if (const char* xdg = NonEmptyEnv("XDG_DATA_HOME")) {
        data = xdg;
    } else {
        const char* home = NonEmptyEnv("HOME");
        if (home == nullptr) {
            const passwd* user = ::getpwuid(::getuid());
            home = user != nullptr && user->pw_dir != nullptr ? user->pw_dir : "/";
        }
        data = JoinPath(home, ".local/share");
    }
    return JoinPath(data, "kivel/boot");
}

status_t FindBootVolume(std::string& root, dev_t& device)
{
    std::string path;
    if (status_t status = sys::RealPath(BootVolumeSetting().c_str(), &path); status != B_OK)
        return status;
    struct stat st;
    if (status_t status = sys::Stat(path.c_str(), &st); status != B_OK)
        return status;
    if (!S_ISDIR(st.st_mode))
        return B_NOT_A_DIRECTORY;
    // Both results are set after the last check, so a failure leaves the caller's values alone.
    root = std::move(path);
    device = st.st_dev;
    return B_OK;
}

status_t MakeBootVolume()
{
    std::string path;
    if (status_t status = MakeAbsolute(BootVolumeSetting().c_str(), path); status != B_OK)
        return status;
    if (status_t status = sys::MakeDirectories(path, 0700); status != B_OK)
        return status;
    // One that was there may be a file.
    std::string root;
    dev_t device;
    return FindBootVolume(root, device);
}

} // namespace kivel::platform::storage
