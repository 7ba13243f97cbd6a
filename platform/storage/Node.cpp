/*
 * Holds one open descriptor and reaches the node's attributes through it as extended attributes.
 * Both SetTo forms end in OpenPath, which first releases the old node and takes over the new
 * descriptor after all checks have passed. The attribute methods map the given name to an xattr
 * name, then work on the value; the type is recorded separately from the value. Listing keeps a
 * cursor between calls, dropped by RewindAttrs and whenever the node is set anew.
 */
#include "Node.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "AttrTypes.h"
#include "Entry.h"
#include "StorageAccess.h"
#include "Sys.h"
#include "TypeConstants.h"
#include "Xattr.h"

namespace storage = kivel::platform::storage;
namespace sys = kivel::platform::sys;

namespace kivel::platform::storage {

// The attribute names of one listing, handed out one by one.
struct AttrCursor {
    // Filled once when a listing starts, so attributes added or removed later do not show until
    // the listing is started again.
    std::vector<std::string> names;
    size_t next = 0;
};

} // namespace kivel::platform::storage

BNode::BNode() : fFd(-1), fCStatus(B_NO_INIT) {}

BNode::BNode(const char* path) : BNode()
{
    SetTo(path);
}

BNode::BNode(const BEntry* entry) : BNode()
{
    SetTo(entry);
}

BNode::~BNode()
{
    Unset();
}

status_t BNode::InitCheck() const
{
    return fCStatus;
}

status_t BNode::SetTo(const char* path)
{
    // O_RDONLY so that attributes can be reached through the descriptor (an O_PATH one cannot).
    return OpenPath(path, O_RDONLY, false);
}

status_t BNode::SetTo(const BEntry* entry)
{
    const char* path = nullptr;
    if (status_t status = storage::EntryAccess::PathOf(entry, &path); status != B_OK) {
        Unset();
        // Set after Unset, which resets the status to B_NO_INIT.
        fCStatus = status;
        return fCStatus;
    }
    return SetTo(path);
}

void BNode::Unset()
{
    // The temporary takes the descriptor over and Reset closes it. fFd must become -1 right after,
    // or a second Unset would close a number that may by then belong to another file.
    sys::UniqueFd(fFd).Reset();
    fFd = -1;
    fCStatus = B_NO_INIT;
    // A listing begun on the old node must not go on with its names for the next one.
    fAttrCursor.reset();
}

status_t BNode::OpenPath(const char* path, int flags, bool mustNotBeDirectory)
{
    Unset();
    if (path == nullptr) {
        fCStatus = B_BAD_VALUE;
        return fCStatus;
    }
    // O_NONBLOCK so that opening a FIFO or a device never hangs the caller; it is cleared again
    // below, so reads and writes block as they should.
    sys::UniqueFd fd;
    // The permission bits matter when the flags include O_CREAT, and the process's umask still
    // applies to them.
    status_t status = sys::Open(path, flags | O_NONBLOCK, &fd, 0666);
    struct stat st;
    // Each step runs if those before it succeeded, so the first failure is the one reported, and
    // `st` is not read unless Fstat filled it.
    if (status == B_OK)
        status = sys::Fstat(fd.Get(), &st);
    // open(2) accepts a directory for reading, so success alone does not show that this is a file.
    if (status == B_OK && mustNotBeDirectory && S_ISDIR(st.st_mode))
        status = B_IS_A_DIRECTORY;
    // Setting the status flags replaces them, so what is not passed is cleared: O_NONBLOCK goes,
    // and O_APPEND has to be named again or appending would be lost.
    if (status == B_OK)
        status = sys::SetStatusFlags(fd.Get(), flags & O_APPEND);
    if (status != B_OK) {
        fCStatus = status;
        return status;
    }
    // Ownership moves to the node here; on the failure path above, `fd` still owns the descriptor
    // and closes it.
    fFd = fd.Release();
    fCStatus = B_OK;
    return B_OK;
}

// Fetches the whole value and copies the part asked for. With a value of 10 bytes, offset 8 and
// length 4, the result is 2 bytes. An offset at or past the end gives 0, not an error. The type is
// not compared with the recorded one.
ssize_t BNode::ReadAttr(const char* name, type_code /*type*/, off_t offset, void* buffer,
                        size_t length)
{
    if (fCStatus != B_OK)
        return B_FILE_ERROR;
    if (offset < 0 || (buffer == nullptr && length > 0))
        return B_BAD_VALUE;
    std::string xattrName;
    status_t status = storage::XattrNameOf(name, xattrName);
    if (status == B_NOT_ALLOWED)
        return B_ENTRY_NOT_FOUND; // the bookkeeping is no attribute of the node
    if (status != B_OK)
        return status;
    std::string value;
    if (status = storage::ReadXattr({fFd, nullptr}, xattrName, value); status != B_OK)
        return status;
    if (static_cast<uint64>(offset) >= value.size())
        return 0;
    size_t count = value.size() - static_cast<size_t>(offset);
    if (count > length)
        count = length;
    std::memcpy(buffer, value.data() + offset, count);
    return static_cast<ssize_t>(count);
}

ssize_t BNode::WriteAttr(const char* name, type_code type, off_t offset, const void* buffer,
                         size_t length)
{
    if (fCStatus != B_OK)
        return B_FILE_ERROR;
    if (offset < 0 || (buffer == nullptr && length > 0))
        return B_BAD_VALUE;
    std::string xattrName;
    // Unlike in ReadAttr, B_NOT_ALLOWED goes back as it is: a reserved name cannot be written,
    // which is more than being absent.
    if (status_t status = storage::XattrNameOf(name, xattrName); status != B_OK)
        return status;

    storage::XattrTarget target{fFd, nullptr};
    std::string value;
    // The stored value ends where this write ends. At offset 0 the old value is replaced without
    // being read. Past 0 its first `offset` bytes are kept: "abcdef" with "XY" written at 2
    // becomes "abXY". A shorter or missing value is padded with zero bytes up to the offset.
    if (offset > 0) {
        status_t status = storage::ReadXattr(target, xattrName, value);
        if (status != B_OK && status != B_ENTRY_NOT_FOUND)
            return status;
        value.resize(static_cast<size_t>(offset), '\0');
    }
    if (length > 0)
        value.append(static_cast<const char*>(buffer), length);
    if (status_t status = storage::WriteXattr(target, xattrName, value.data(), value.size());
        status != B_OK)
        return status;
    // The value is written; if its type cannot be recorded the caller must know, since the
    // value would read back as a string.
    if (status_t status = storage::RecordType(target, name, type); status != B_OK)
        return status;
    // Counts the caller's bytes, not those kept or padded in front of them.
    return static_cast<ssize_t>(length);
}

// Removes the value first and resets the recorded type after that, so a failed removal leaves the
// type as it was.
status_t BNode::RemoveAttr(const char* name)
{
    if (fCStatus != B_OK)
        return B_FILE_ERROR;
    std::string xattrName;
    status_t status = storage::XattrNameOf(name, xattrName);
    if (status == B_NOT_ALLOWED)
        return B_ENTRY_NOT_FOUND;
    if (status != B_OK)
        return status;
    storage::XattrTarget target{fFd, nullptr};
    if (status = storage::RemoveXattr(target, xattrName); status != B_OK)
        return status;
    // The attribute is gone whatever happens to its bookkeeping line.
    storage::RecordType(target, name, B_STRING_TYPE);
    return B_OK;
}

status_t BNode::GetAttrInfo(const char* name, attr_info* info)
{
    if (fCStatus != B_OK)
        return B_FILE_ERROR;
    if (info == nullptr)
        return B_BAD_VALUE;
    std::string xattrName;
    status_t status = storage::XattrNameOf(name, xattrName);
    if (status == B_NOT_ALLOWED)
        return B_ENTRY_NOT_FOUND;
    if (status != B_OK)
        return status;
    storage::XattrTarget target{fFd, nullptr};
    size_t size;
    // Asks for the size without reading the value; `info` is filled in once this has succeeded.
    if (status = storage::XattrSize(target, xattrName, size); status != B_OK)
        return status;
    info->type = storage::RecordedType(target, name);
    info->size = static_cast<off_t>(size);
    return B_OK;
}

status_t BNode::GetNextAttrName(char* buffer)
{
    if (buffer == nullptr)
        return B_BAD_VALUE;
    if (fCStatus != B_OK)
        return B_FILE_ERROR;
    if (fAttrCursor == nullptr) {
        auto cursor = std::make_unique<storage::AttrCursor>();
        // The cursor is stored after the listing succeeded, so a failed call leaves none behind
        // and the next call tries again.
        if (status_t status = storage::ListAttrNames({fFd, nullptr}, cursor->names); status != B_OK)
            return status;
        fAttrCursor = std::move(cursor);
    }
    // The cursor stays at the end, so further calls give the same answer until RewindAttrs.
    if (fAttrCursor->next >= fAttrCursor->names.size())
        return B_ENTRY_NOT_FOUND;
    const std::string& name = fAttrCursor->names[fAttrCursor->next++];
    // xattr names are at most 255 bytes with their "user." prefix, so every name fits.
    size_t length = name.size() < B_ATTR_NAME_LENGTH ? name.size() : B_ATTR_NAME_LENGTH - 1;
    std::memcpy(buffer, name.data(), length);
    buffer[length] = '\0';
    return B_OK;
}

status_t BNode::RewindAttrs()
{
    if (fCStatus != B_OK)
        return B_FILE_ERROR;
    // With the cursor gone, the next GetNextAttrName lists the names afresh.
    fAttrCursor.reset();
    return B_OK;
}
