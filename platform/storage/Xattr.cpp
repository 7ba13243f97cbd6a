#include "Xattr.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <linux/limits.h>
#include <sys/xattr.h>

namespace kivel::platform::storage {

namespace {

constexpr char kUserPrefix[] = "user.";
constexpr size_t kUserPrefixLength = sizeof kUserPrefix - 1;
// A value can grow between asking its size and reading it; a few retries ride that out.
constexpr int kSizeRaceRetries = 4;

ssize_t Get(XattrTarget target, const char* name, void* data, size_t size)
{
    ssize_t result;
    do {
        result = target.path != nullptr ? ::lgetxattr(target.path, name, data, size)
                                        : ::fgetxattr(target.fd, name, data, size);
    } while (result < 0 && errno == EINTR);
    return result;
}

status_t XattrStatus(int error)
{
    // ENODATA is the kernel's "no such attribute"; status_from_errno knows it too, but it is the
    // one code every caller of this file relies on, so it is spelled out.
    if (error == ENODATA)
        return B_ENTRY_NOT_FOUND;
    if (error == ENOSPC || error == EDQUOT)
        return B_DEVICE_FULL;
    return status_from_errno(error);
}

} // namespace

status_t XattrNameOf(const char* name, std::string& xattrName)
{
    if (name == nullptr || *name == '\0')
        return B_BAD_VALUE;
    size_t length = std::strlen(name);
    if (kUserPrefixLength + length > XATTR_NAME_MAX)
        return B_NAME_TOO_LONG;
    if (std::strcmp(name, kTypesAttrName) == 0)
        return B_NOT_ALLOWED;
    xattrName.assign(kUserPrefix).append(name, length);
    return B_OK;
}

status_t ReadXattr(XattrTarget target, const std::string& xattrName, std::string& value)
{
    // Most values (the strings of description files) are short: try a small buffer first so a
    // read is one system call.
    char small[256];
    ssize_t got = Get(target, xattrName.c_str(), small, sizeof small);
    if (got >= 0) {
        value.assign(small, static_cast<size_t>(got));
        return B_OK;
    }
    for (int attempt = 0; errno == ERANGE && attempt < kSizeRaceRetries; ++attempt) {
        ssize_t size = Get(target, xattrName.c_str(), nullptr, 0);
        if (size < 0)
            break;
        std::string buffer(static_cast<size_t>(size), '\0');
        got = Get(target, xattrName.c_str(), buffer.data(), buffer.size());
        if (got >= 0) {
            buffer.resize(static_cast<size_t>(got));
            value = std::move(buffer);
            return B_OK;
        }
    }
    return XattrStatus(errno);
}

status_t XattrSize(XattrTarget target, const std::string& xattrName, size_t& size)
{
    ssize_t got = Get(target, xattrName.c_str(), nullptr, 0);
    if (got < 0)
        return XattrStatus(errno);
    size = static_cast<size_t>(got);
    return B_OK;
}

status_t WriteXattr(XattrTarget target, const std::string& xattrName, const void* data, size_t size)
{
    int result;
    do {
        result = target.path != nullptr ? ::lsetxattr(target.path, xattrName.c_str(), data, size, 0)
                                        : ::fsetxattr(target.fd, xattrName.c_str(), data, size, 0);
    } while (result < 0 && errno == EINTR);
    return result < 0 ? XattrStatus(errno) : B_OK;
}

status_t RemoveXattr(XattrTarget target, const std::string& xattrName)
{
    int result;
    do {
        result = target.path != nullptr ? ::lremovexattr(target.path, xattrName.c_str())
                                        : ::fremovexattr(target.fd, xattrName.c_str());
    } while (result < 0 && errno == EINTR);
    return result < 0 ? XattrStatus(errno) : B_OK;
}

status_t ListAttrNames(XattrTarget target, std::vector<std::string>& names)
{
    std::string list;
    for (int attempt = 0;; ++attempt) {
        ssize_t size = target.path != nullptr ? ::llistxattr(target.path, nullptr, 0)
                                              : ::flistxattr(target.fd, nullptr, 0);
        if (size < 0)
            return XattrStatus(errno);
        list.resize(static_cast<size_t>(size));
        ssize_t got = size == 0 ? 0
                      : target.path != nullptr ? ::llistxattr(target.path, list.data(), list.size())
                                               : ::flistxattr(target.fd, list.data(), list.size());
        if (got >= 0) {
            list.resize(static_cast<size_t>(got));
            break;
        }
        if ((errno != ERANGE && errno != EINTR) || attempt >= kSizeRaceRetries)
            return XattrStatus(errno);
    }

    std::vector<std::string> found;
    for (size_t start = 0; start < list.size();) {
        size_t end = list.find('\0', start);
        if (end == std::string::npos)
            end = list.size();
        std::string_view name(list.data() + start, end - start);
        // Only the user namespace holds platform attributes; security labels, ACLs and the
        // kit's own bookkeeping are not the user's.
        if (name.size() > kUserPrefixLength && name.substr(0, kUserPrefixLength) == kUserPrefix) {
            std::string_view platformName = name.substr(kUserPrefixLength);
            if (platformName != kTypesAttrName)
                found.emplace_back(platformName);
        }
        start = end + 1;
    }
    std::sort(found.begin(), found.end());
    names = std::move(found);
    return B_OK;
}

} // namespace kivel::platform::storage
