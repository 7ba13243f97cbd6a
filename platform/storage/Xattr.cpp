#include "Xattr.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <linux/limits.h>

#include "Sys.h"

namespace kivel::platform::storage {

namespace {

constexpr char kUserPrefix[] = "user.";
constexpr size_t kUserPrefixLength = sizeof kUserPrefix - 1;
// A value can grow between asking its size and reading it; a few retries ride that out.
constexpr int kSizeRaceRetries = 4;

// A value that did not fit the buffer: it grew since its size was asked, or was never asked.
bool TooSmall(status_t status)
{
    return status != B_OK && sys::LastError().error == ERANGE;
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
    const char* name = xattrName.c_str();
    // Most values (the strings of description files) are short: try a small buffer first so a
    // read is one system call.
    char small[256];
    size_t got;
    status_t status = sys::GetXattr(target.fd, target.path, name, small, sizeof small, &got);
    if (status == B_OK) {
        value.assign(small, got);
        return B_OK;
    }
    for (int attempt = 0; TooSmall(status) && attempt < kSizeRaceRetries; ++attempt) {
        size_t size;
        if (status = sys::GetXattr(target.fd, target.path, name, nullptr, 0, &size); status != B_OK)
            break;
        std::string buffer(size, '\0');
        status = sys::GetXattr(target.fd, target.path, name, buffer.data(), buffer.size(), &got);
        if (status == B_OK) {
            buffer.resize(got);
            value = std::move(buffer);
            return B_OK;
        }
    }
    return status;
}

status_t XattrSize(XattrTarget target, const std::string& xattrName, size_t& size)
{
    size_t got;
    status_t status = sys::GetXattr(target.fd, target.path, xattrName.c_str(), nullptr, 0, &got);
    if (status == B_OK)
        size = got;
    return status;
}

status_t WriteXattr(XattrTarget target, const std::string& xattrName, const void* data, size_t size)
{
    return sys::SetXattr(target.fd, target.path, xattrName.c_str(), data, size);
}

status_t RemoveXattr(XattrTarget target, const std::string& xattrName)
{
    return sys::RemoveXattr(target.fd, target.path, xattrName.c_str());
}

status_t ListAttrNames(XattrTarget target, std::vector<std::string>& names)
{
    std::string list;
    for (int attempt = 0;; ++attempt) {
        size_t size;
        if (status_t status = sys::ListXattr(target.fd, target.path, nullptr, 0, &size); status != B_OK)
            return status;
        list.resize(size);
        size_t got = 0;
        status_t status = size == 0 ? B_OK
                          : sys::ListXattr(target.fd, target.path, list.data(), list.size(), &got);
        if (status == B_OK) {
            list.resize(got);
            break;
        }
        if (!TooSmall(status) || attempt >= kSizeRaceRetries)
            return status;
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
