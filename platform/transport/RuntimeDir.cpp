#include "RuntimeDir.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "Errors.h"
#include "Sys.h"

namespace kivel::platform {

namespace {

// A variable of the XDG base directories counts only when it is an absolute path.
const char* XdgDirectory(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? value : nullptr;
}

std::string HomeDirectory()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return home;
    passwd entry;
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr
        && found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    return std::string();
}

// Empty when there is none to choose. `named` tells whether KIVEL_RUNTIME_DIR chose it.
std::string ChosenDirectory(bool* named)
{
    *named = false;
    if (const char* dir = std::getenv("KIVEL_RUNTIME_DIR"); dir != nullptr && *dir != '\0') {
        *named = true;
        return dir;
    }
    if (const char* xdg = XdgDirectory("XDG_RUNTIME_DIR"))
        return std::string(xdg) + "/kivel";
    // Not a fixed name in /tmp: any user can make that first, and would then be refused as
    // its owner by every one of our processes, or worse, own their sockets. Nobody else can
    // make a folder in the user's home.
    if (const char* state = XdgDirectory("XDG_STATE_HOME"))
        return std::string(state) + "/kivel/run";
    std::string home = HomeDirectory();
    return home.empty() ? home : home + "/.local/state/kivel/run";
}

void ComplainOnce(const std::string& path, const std::string& text)
{
    static std::mutex mutex;
    static std::set<std::string> told;
    std::lock_guard lock(mutex);
    if (told.insert(path).second)
        std::fprintf(stderr, "kivel: %s\n", text.c_str());
}

void Refuse(const std::string& path, const char* why)
{
    ComplainOnce(path, "refusing runtime directory " + path + ": " + why);
}

// The folder `path` is in ("/a/b/" is in "/a"); "." for a name without one.
std::string ParentOf(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The directory the user named is made if it is missing, but only it: a missing parent is a
// typo or a tree that is not there yet (a volume not mounted, a session not started), and a
// tree made in its place would be one that nobody meant, owned by whoever ran first.
status_t MakeNamedDirectory(const std::string& dir)
{
    std::string parent = ParentOf(dir);
    struct stat info;
    bool there = sys::Stat(parent.c_str(), &info) == B_OK;
    if (!there || !S_ISDIR(info.st_mode)) {
        ComplainOnce(dir, "KIVEL_RUNTIME_DIR names " + dir + ", but its parent " + parent
                              + (there ? " is not a directory" : " does not exist") + "; not creating it");
        return B_ENTRY_NOT_FOUND;
    }
    status_t status = sys::Mkdir(dir.c_str(), 0700);
    return status == B_FILE_EXISTS ? B_OK : status; // made meanwhile by another process
}

} // namespace

status_t RuntimeDirectory(std::string* path)
{
    bool named = false;
    std::string dir = ChosenDirectory(&named);
    if (dir.empty())
        return B_ENTRY_NOT_FOUND;
    struct stat info;
    if (status_t status = sys::Lstat(dir.c_str(), &info); status != B_OK) {
        // ENOTDIR: a part of the path is a file, which the named directory's parent may be.
        if (status != B_ENTRY_NOT_FOUND && !(named && status == B_NOT_A_DIRECTORY))
            return status;
        if (status = named ? MakeNamedDirectory(dir) : sys::MakeDirectories(dir, 0700); status != B_OK)
            return status;
        if (status = sys::Lstat(dir.c_str(), &info); status != B_OK)
            return status;
    }
    if (!S_ISDIR(info.st_mode)) {
        Refuse(dir, "not a directory");
        return B_NOT_A_DIRECTORY;
    }
    if (info.st_uid != geteuid()) {
        Refuse(dir, "owned by another user");
        return B_PERMISSION_DENIED;
    }
    if ((info.st_mode & 077) != 0) {
        Refuse(dir, "open to group or others (it must be mode 0700)");
        return B_PERMISSION_DENIED;
    }
    *path = std::move(dir);
    return B_OK;
}

std::string SocketPath(const std::string& runtimeDir, team_id team, uint64 instance)
{
    char name[48];
    std::snprintf(name, sizeof name, "/%" PRId32 "-%016" PRIx64 ".sock", team, instance);
    return runtimeDir + name;
}

std::string RegistrationPath(const std::string& runtimeDir, team_id team)
{
    return runtimeDir + "/" + std::to_string(team) + ".app";
}

} // namespace kivel::platform
