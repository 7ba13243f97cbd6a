#include "BootVolume.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PathUtil.h"

namespace kivel::platform::storage {

namespace {

const char* NonEmptyEnv(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

} // namespace

std::string BootVolumeSetting()
{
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
    std::string setting = BootVolumeSetting();
    char* resolved = ::realpath(setting.c_str(), nullptr);
    if (resolved == nullptr)
        return status_from_errno(errno);
    std::string path = resolved;
    std::free(resolved);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return status_from_errno(errno);
    if (!S_ISDIR(st.st_mode))
        return B_NOT_A_DIRECTORY;
    root = std::move(path);
    device = st.st_dev;
    return B_OK;
}

} // namespace kivel::platform::storage
