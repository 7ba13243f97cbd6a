#include "RuntimeDir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "Errors.h"

namespace kivel::platform {

namespace {

std::string ChosenDirectory()
{
    if (const char* dir = std::getenv("KIVEL_RUNTIME_DIR"); dir != nullptr && *dir != '\0')
        return dir;
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0')
        return std::string(xdg) + "/kivel";
    return "/tmp/kivel-" + std::to_string(getuid());
}

void ComplainOnce(const std::string& path, const char* why)
{
    static std::mutex mutex;
    static std::set<std::string> told;
    std::lock_guard lock(mutex);
    if (told.insert(path).second)
        std::fprintf(stderr, "kivel: refusing runtime directory %s: %s\n", path.c_str(), why);
}

status_t MakeDirectories(const std::string& path)
{
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return status_from_errno(errno);
        if (slash == std::string::npos)
            return B_OK;
    }
}

} // namespace

status_t RuntimeDirectory(std::string* path)
{
    std::string dir = ChosenDirectory();
    struct stat info;
    if (::lstat(dir.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return status_from_errno(errno);
        if (status_t status = MakeDirectories(dir); status != B_OK)
            return status;
        if (::lstat(dir.c_str(), &info) != 0)
            return status_from_errno(errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        ComplainOnce(dir, "not a directory");
        return B_NOT_A_DIRECTORY;
    }
    if (info.st_uid != geteuid()) {
        ComplainOnce(dir, "owned by another user");
        return B_PERMISSION_DENIED;
    }
    if ((info.st_mode & 077) != 0) {
        ComplainOnce(dir, "open to group or others (it must be mode 0700)");
        return B_PERMISSION_DENIED;
    }
    *path = std::move(dir);
    return B_OK;
}

std::string SocketPath(const std::string& runtimeDir, team_id team)
{
    return runtimeDir + "/" + std::to_string(team) + ".sock";
}

std::string RegistrationPath(const std::string& runtimeDir, team_id team)
{
    return runtimeDir + "/" + std::to_string(team) + ".app";
}

} // namespace kivel::platform
