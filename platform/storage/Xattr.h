// The platform's attributes as Linux extended attributes: attribute NAME is xattr "user.NAME".
// The names and the size races are dealt with here; the calls themselves are the sys layer's.
#ifndef KIVEL_PLATFORM_STORAGE_XATTR_H
#define KIVEL_PLATFORM_STORAGE_XATTR_H

#include <string>
#include <vector>

#include "Errors.h"

namespace kivel::platform::storage {

// The attribute in which the kit records its value types (see AttrTypes.h). It is hidden from
// listings and cannot be read or written as an attribute.
inline constexpr char kTypesAttrName[] = "kivel.types";

// The xattr name of a platform attribute. B_BAD_VALUE for a null or empty name, B_NAME_TOO_LONG
// when the xattr name would pass the kernel's limit, B_NOT_ALLOWED for the bookkeeping name.
status_t XattrNameOf(const char* name, std::string& xattrName);

// Where an attribute lives: an open descriptor, or a path whose last link is not followed.
struct XattrTarget {
    int fd = -1;
    const char* path = nullptr;
};

// The whole value; B_ENTRY_NOT_FOUND when missing.
status_t ReadXattr(XattrTarget target, const std::string& xattrName, std::string& value);
// The size of the value without reading it.
status_t XattrSize(XattrTarget target, const std::string& xattrName, size_t& size);
status_t WriteXattr(XattrTarget target, const std::string& xattrName, const void* data, size_t size);
status_t RemoveXattr(XattrTarget target, const std::string& xattrName);
// The platform names of all attributes in byte order, the bookkeeping attribute left out.
status_t ListAttrNames(XattrTarget target, std::vector<std::string>& names);

} // namespace kivel::platform::storage

#endif
