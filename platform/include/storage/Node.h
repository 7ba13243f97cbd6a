// BNode: an open file, directory or other node, and its typed attributes.
//
// Attributes are the node's Linux extended attributes in the "user." namespace: the attribute
// NAME is the xattr "user.NAME" and holds the value's bytes verbatim (a string keeps whatever
// terminating zero its writer gave it), so ordinary tools copy and show them. The type code of
// each value is recorded beside them in a bookkeeping xattr that attribute listings hide; a
// value written by other tools, with no type recorded, has B_STRING_TYPE.
//
// A node owns one file descriptor, opened close-on-exec and closed by the destructor or Unset.
// Symbolic links are followed when a node is set. One object is for one thread at a time.
#ifndef KIVEL_PLATFORM_NODE_H
#define KIVEL_PLATFORM_NODE_H

#include <memory>

#include <sys/types.h>

#include "Errors.h"
#include "StorageDefs.h"
#include "SupportDefs.h"

class BEntry;

namespace kivel::platform::storage {
struct AttrCursor;
}

struct attr_info {
    uint32 type; // the type code recorded for the value
    off_t size;  // its length in bytes
};

class BNode {
public:
    BNode();
    explicit BNode(const char* path);
    explicit BNode(const BEntry* entry);
    virtual ~BNode();

    // B_OK when open; B_NO_INIT when never set; else why opening failed (B_ENTRY_NOT_FOUND,
    // B_PERMISSION_DENIED, B_BAD_VALUE for a null argument, ...).
    status_t InitCheck() const;
    status_t SetTo(const char* path);
    status_t SetTo(const BEntry* entry);
    void Unset();

    // Reads up to `length` bytes of attribute `name` from byte `offset` into `buffer`; returns
    // the count read (0 past the end) or a negative status: B_ENTRY_NOT_FOUND when there is no
    // such attribute, B_FILE_ERROR when the node is not open, B_BAD_VALUE for bad arguments,
    // B_NAME_TOO_LONG. The requested `type` does not select anything: the bytes are returned
    // whatever type was recorded for them, as the platform always did (GetAttrInfo tells it).
    ssize_t ReadAttr(const char* name, type_code type, off_t offset, void* buffer,
                     size_t length);
    // Writes `length` bytes as attribute `name` of `type`, creating it if needed; returns the
    // count written or a negative status (B_FILE_ERROR when not open, B_DEVICE_FULL when the
    // file system has no room for it, B_NOT_ALLOWED for the kit's own bookkeeping name, ...).
    // A write at offset 0 replaces the whole value. A write at a later offset keeps the bytes
    // before it (padding with zeros up to it) and the value then ends with the bytes written.
    ssize_t WriteAttr(const char* name, type_code type, off_t offset, const void* buffer,
                      size_t length);
    // B_ENTRY_NOT_FOUND when there is no such attribute.
    status_t RemoveAttr(const char* name);
    // The type and size of attribute `name`; `info` is untouched on failure.
    status_t GetAttrInfo(const char* name, attr_info* info);

    // The attribute names one by one, in byte order of their names, into `buffer` (which must
    // hold B_ATTR_NAME_LENGTH bytes); B_ENTRY_NOT_FOUND after the last. The list is taken at
    // the first call after opening or RewindAttrs.
    status_t GetNextAttrName(char* buffer);
    status_t RewindAttrs();

protected:
    // Opens `path` with the C library flags `flags`; shared with BFile.
    status_t OpenPath(const char* path, int flags, bool mustNotBeDirectory);

    int fFd;
    status_t fCStatus;

private:
    BNode(const BNode&) = delete;
    BNode& operator=(const BNode&) = delete;

    std::unique_ptr<kivel::platform::storage::AttrCursor> fAttrCursor; // null until listed
};

#endif
