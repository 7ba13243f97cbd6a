/*
 * Keeps an absolute path as an owned C string together with a status. Nearly all ways of setting
 * it lead to one SetTo, which makes the text absolute, adds the leaf, and goes to the file system
 * for resolving when asked to or when the text has dots or spare slashes. A path that needs none
 * of this is stored as given, whether or not it exists. When setting fails, the string is null and
 * the status tells why.
 */
#include "Path.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "Entry.h"
#include "PathUtil.h"
#include "StorageAccess.h"

namespace storage = kivel::platform::storage;

BPath::BPath() : fName(nullptr), fCStatus(B_NO_INIT) {}

BPath::BPath(const char* path, const char* leaf, bool normalize) : BPath()
{
    SetTo(path, leaf, normalize);
}

BPath::BPath(const BEntry* entry) : BPath()
{
    SetTo(entry);
}

BPath::BPath(const BPath& other) : BPath()
{
    *this = other;
}

BPath& BPath::operator=(const BPath& other)
{
    if (this != &other) {
        if (other.fName != nullptr) {
            // A stored path is absolute and normalized already, so this copies it without
            // resolving it again.
            SetTo(other.fName);
        } else {
            Unset();
            // Carries over why the other path is not set, where Unset alone would say B_NO_INIT.
            fCStatus = other.fCStatus;
        }
    }
    return *this;
}

BPath& BPath::operator=(const char* path)
{
    if (path == nullptr)
        Unset();
    else
        SetTo(path);
    return *this;
}

BPath::~BPath()
{
    std::free(fName);
}

status_t BPath::InitCheck() const
{
    return fCStatus;
}

status_t BPath::SetTo(const char* path, const char* leaf, bool normalize)
{
    // The leaf must be relative, since joining an absolute one would hide the caller's mistake.
    if (path == nullptr || (leaf != nullptr && *leaf == '/')) {
        Unset();
        fCStatus = B_BAD_VALUE;
        return fCStatus;
    }
    std::string combined;
    status_t status = storage::MakeAbsolute(path, combined);
    if (status == B_OK && leaf != nullptr && *leaf != '\0')
        combined = storage::JoinPath(combined, leaf);
    // "/boot" with leaf "a/../b" joins to "/boot/a/../b" and resolves to "/boot/b" if /boot/a is a
    // plain directory; if it is missing, SetTo fails.
    if (status == B_OK && (normalize || storage::NeedsNormalizing(combined))) {
        std::string resolved;
        status = storage::ResolveEntryPath(combined.c_str(), false, resolved);
        combined = std::move(resolved);
    }
    char* copy = status == B_OK ? ::strdup(combined.c_str()) : nullptr;
    if (status == B_OK && copy == nullptr)
        status = B_NO_MEMORY;
    // `path` or `leaf` may point into our own string: free it only now.
    std::free(fName);
    fName = copy;
    fCStatus = status;
    return status;
}

status_t BPath::SetTo(const BEntry* entry)
{
    const char* path = nullptr;
    if (status_t status = storage::EntryAccess::PathOf(entry, &path); status != B_OK) {
        Unset();
        fCStatus = status;
        return fCStatus;
    }
    return SetTo(path);
}

status_t BPath::Append(const char* path, bool normalize)
{
    if (fCStatus != B_OK)
        return fCStatus;
    // Refused before SetTo is called, so this mistake keeps the present path, while a failure
    // inside SetTo drops it.
    if (path == nullptr || *path == '/')
        return B_BAD_VALUE;
    std::string base = fName;
    return SetTo(base.c_str(), path, normalize);
}

void BPath::Unset()
{
    std::free(fName);
    fName = nullptr;
    fCStatus = B_NO_INIT;
}

const char* BPath::Path() const
{
    return fName;
}

const char* BPath::Leaf() const
{
    if (fName == nullptr)
        return nullptr;
    // Points into fName at the last component, so it is valid until the path is changed. For "/"
    // it points at the terminator, an empty string.
    return fName + std::strlen(fName) - storage::LeafOf(fName).size();
}

status_t BPath::GetParent(BPath* parent) const
{
    if (parent == nullptr)
        return B_BAD_VALUE;
    if (fCStatus != B_OK)
        return fCStatus;
    if (std::strcmp(fName, "/") == 0)
        return B_ENTRY_NOT_FOUND;
    // A string of its own, so `parent` may be this very path.
    std::string directory = storage::ParentOf(fName);
    return parent->SetTo(directory.c_str());
}

bool BPath::operator==(const BPath& other) const
{
    return *this == other.fName;
}

bool BPath::operator==(const char* path) const
{
    // Two nulls are equal and a null differs from any string, so two unset paths compare equal
    // whatever their statuses.
    if (fName == nullptr || path == nullptr)
        return fName == path;
    return std::strcmp(fName, path) == 0;
}
