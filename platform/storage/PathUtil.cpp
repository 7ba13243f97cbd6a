/*
 * Does the text work on path names and the look-ups that turn a given name into the stored form.
 * ResolveEntryPath is the centre: it makes the name absolute, splits it with LeafOf and ParentOf,
 * resolves the directory on disk and joins the leaf back on. The other functions work on text
 * alone, apart from MakeAbsolute, which asks for the working directory.
 */
#include "PathUtil.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "OS.h"
#include "Sys.h"

namespace kivel::platform::storage {

status_t MakeAbsolute(const char* path, std::string& out)
{
    if (path == nullptr)
        return B_BAD_VALUE;
    // An empty name names nothing, as for open(2), and must not turn into the working directory.
    if (*path == '\0')
        return B_ENTRY_NOT_FOUND;
    if (*path == '/') {
        out = path;
        return B_OK;
    }
    // With a null buffer the C library allocates one of the right size, which is freed below.
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr)
        return status_from_errno(errno);
    out = JoinPath(cwd, path);
    std::free(cwd);
    return B_OK;
}

status_t ResolveEntryPath(const char* path, bool traverse, std::string& out)
{
    std::string absolute;
    if (status_t status = MakeAbsolute(path, absolute); status != B_OK)
        return status;
    // Without this "/a/b/" would have an empty leaf and be taken for the root; the size test keeps
    // "/" itself.
    while (absolute.size() > 1 && absolute.back() == '/')
        absolute.pop_back();

    // A view into `absolute`, which must stay unchanged from here on.
    std::string_view leaf = LeafOf(absolute);
    std::string resolved;
    if (leaf.empty() || leaf == "." || leaf == "..") {
        // The root itself, or a name that only means a directory: resolve all of it.
        if (status_t status = sys::RealPath(absolute.c_str(), &resolved); status != B_OK)
            return status;
    } else {
        if (leaf.size() >= B_FILE_NAME_LENGTH)
            return B_NAME_TOO_LONG;
        std::string directory;
        if (status_t status = sys::RealPath(ParentOf(absolute).c_str(), &directory); status != B_OK)
            return status;
        struct stat st;
        if (status_t status = sys::Stat(directory.c_str(), &st); status != B_OK)
            return status;
        // realpath also accepts a file: for "/etc/passwd/x" the directory part resolves, and this
        // test refuses it.
        if (!S_ISDIR(st.st_mode))
            return B_NOT_A_DIRECTORY;
        resolved = JoinPath(directory, leaf);
        // The entry itself may be missing, so a failed Lstat is no error. A link whose target is
        // missing does fail when it is followed.
        if (traverse && sys::Lstat(resolved.c_str(), &st) == B_OK && S_ISLNK(st.st_mode)) {
            std::string target;
            if (status_t status = sys::RealPath(resolved.c_str(), &target); status != B_OK)
                return status;
            resolved = std::move(target);
        }
    }
    out = std::move(resolved);
    return B_OK;
}

bool NeedsNormalizing(std::string_view path)
{
    if (path.size() > 1 && path.back() == '/')
        return true;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view part = path.substr(start, end - start);
        // The empty part before the leading slash is normal, hence `start > 0`. In "/a//b" the
        // part starting at 3 is empty and counts as a doubled slash.
        if ((part.empty() && start > 0 && end < path.size()) || part == "." || part == "..")
            return true;
        start = end + 1;
    }
    return false;
}

std::string_view LeafOf(std::string_view path)
{
    size_t slash = path.rfind('/');
    // The result points into the argument, which must outlive it.
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string ParentOf(std::string_view path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0)
        return "/";
    return std::string(path.substr(0, slash));
}

std::string JoinPath(std::string_view directory, std::string_view name)
{
    std::string joined;
    joined.reserve(directory.size() + 1 + name.size());
    joined.append(directory);
    // "/" and "a" give "/a"; an empty directory counts as the root.
    if (joined.empty() || joined.back() != '/')
        joined.push_back('/');
    joined.append(name);
    return joined;
}

bool WalkOrderLess(std::string_view a, std::string_view b)
{
    size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; ++i) {
        if (a[i] == b[i])
            continue;
        // A slash ends a component: "x/y" comes before "x.z" because "x" itself sorts first.
        unsigned left = a[i] == '/' ? 0u : static_cast<unsigned char>(a[i]) + 1u;
        // Adding 1 keeps a slash below even a zero byte, and the unsigned cast puts bytes above
        // 127 last. In the example '/' ranks 0 and '.' ranks 47, though as plain bytes '.' is 46
        // and '/' is 47.
        unsigned right = b[i] == '/' ? 0u : static_cast<unsigned char>(b[i]) + 1u;
        return left < right;
    }
    // When one path begins the other, the shorter sorts first, so a directory precedes its
    // contents.
    return a.size() < b.size();
}

} // namespace kivel::platform::storage
