/*
 * Keeps an entry as an owned C string, an absolute path whose directories are resolved, plus a
 * status. SetTo resolves its text with ResolveEntryPath and stores the outcome through
 * EntryAccess::SetResolved; GetParent needs the second step alone. While the status is B_OK the
 * path is not null, which is why the methods test the status before they use the path. No file is
 * held open, so the tests for existence and kind ask the disk again at each call.
 */
#include "Entry.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "Path.h"
#include "PathUtil.h"
#include "StorageAccess.h"
#include "Sys.h"

namespace storage = kivel::platform::storage;

namespace {

char* CopyString(const char* text)
{
    return text != nullptr ? ::strdup(text) : nullptr;
}

// lstat does not follow a final link, so a link to a directory tests as a link and not as a
// directory, and a dangling link still exists.
bool LStat(const char* path, struct stat& st)
{
    return path != nullptr && kivel::platform::sys::Lstat(path, &st) == B_OK;
}

} // namespace

BEntry::BEntry() : fPath(nullptr), fCStatus(B_NO_INIT) {}

BEntry::BEntry(const char* path, bool traverse) : BEntry()
{
    SetTo(path, traverse);
}

BEntry::BEntry(const BEntry& other) : fPath(CopyString(other.fPath)), fCStatus(other.fCStatus)
{
    // A failed copy must not keep the other entry's B_OK beside a null path.
    if (other.fPath != nullptr && fPath == nullptr)
        fCStatus = B_NO_MEMORY;
}

BEntry& BEntry::operator=(const BEntry& other)
{
    if (this != &other) {
        char* copy = CopyString(other.fPath);
        std::free(fPath);
        fPath = copy;
        fCStatus = other.fPath != nullptr && copy == nullptr ? B_NO_MEMORY : other.fCStatus;
    }
    return *this;
}

BEntry::~BEntry()
{
    std::free(fPath);
}

status_t BEntry::InitCheck() const
{
    return fCStatus;
}

status_t BEntry::SetTo(const char* path, bool traverse)
{
    // The old path goes first, so a failed SetTo leaves no path behind, with the reason in the
    // status.
    Unset();
    std::string resolved;
    status_t status = storage::ResolveEntryPath(path, traverse, resolved);
    if (status != B_OK) {
        fCStatus = status;
        return status;
    }
    storage::EntryAccess::SetResolved(*this, resolved);
    return fCStatus;
}

void BEntry::Unset()
{
    std::free(fPath);
    fPath = nullptr;
    fCStatus = B_NO_INIT;
}

bool BEntry::Exists() const
{
    struct stat st;
    return fCStatus == B_OK && LStat(fPath, st);
}

bool BEntry::IsFile() const
{
    struct stat st;
    return fCStatus == B_OK && LStat(fPath, st) && S_ISREG(st.st_mode);
}

bool BEntry::IsDirectory() const
{
    struct stat st;
    return fCStatus == B_OK && LStat(fPath, st) && S_ISDIR(st.st_mode);
}

bool BEntry::IsSymLink() const
{
    struct stat st;
    return fCStatus == B_OK && LStat(fPath, st) && S_ISLNK(st.st_mode);
}

// `buffer` must have room for B_FILE_NAME_LENGTH bytes, terminator included.
status_t BEntry::GetName(char* buffer) const
{
    if (buffer == nullptr)
        return B_BAD_VALUE;
    if (fCStatus != B_OK)
        return B_NO_INIT;
    // A view into fPath; it is empty for the root, which has no last component and is named "/"
    // instead.
    std::string_view leaf = storage::LeafOf(fPath);
    if (leaf.empty())
        leaf = "/";
    // Linux names are at most 255 bytes, so a leaf always fits with its terminator.
    size_t length = leaf.size() < B_FILE_NAME_LENGTH ? leaf.size() : B_FILE_NAME_LENGTH - 1;
    std::memcpy(buffer, leaf.data(), length);
    buffer[length] = '\0';
    return B_OK;
}

status_t BEntry::GetPath(BPath* path) const
{
    if (path == nullptr)
        return B_BAD_VALUE;
    if (fCStatus != B_OK)
        return B_NO_INIT;
    return path->SetTo(fPath);
}

// `parent` may be this entry itself: ParentOf returns a string of its own before SetResolved frees
// the old path.
status_t BEntry::GetParent(BEntry* parent) const
{
    if (parent == nullptr)
        return B_BAD_VALUE;
    if (fCStatus != B_OK)
        return B_NO_INIT;
    if (std::strcmp(fPath, "/") == 0)
        return B_ENTRY_NOT_FOUND;
    // The directories of a set entry are resolved already, so the parent needs no look-up.
    storage::EntryAccess::SetResolved(*parent, storage::ParentOf(fPath));
    return parent->fCStatus;
}

// Two entries that are not set count as equal; a set one and an unset one differ.
bool BEntry::operator==(const BEntry& other) const
{
    if (fCStatus != B_OK || other.fCStatus != B_OK)
        return fCStatus != B_OK && other.fCStatus != B_OK;
    return std::strcmp(fPath, other.fPath) == 0;
}

namespace kivel::platform::storage {

void EntryAccess::SetResolved(BEntry& entry, const std::string& path)
{
    char* copy = ::strdup(path.c_str());
    std::free(entry.fPath);
    entry.fPath = copy;
    entry.fCStatus = copy != nullptr ? B_OK : B_NO_MEMORY;
}

} // namespace kivel::platform::storage
