// BPath: an absolute path name, kept as a string.
//
// Setting a path touches the file system only when the path needs normalizing: when asked to,
// or when it holds "." or ".." components, doubled or trailing slashes. Normalizing resolves
// the directories on the way (so they must exist) and keeps the last name as it is. A relative
// path starts at the working directory. A BPath may be copied; one object is for one thread at
// a time.
#ifndef KIVEL_PLATFORM_PATH_H
#define KIVEL_PLATFORM_PATH_H

#include "Errors.h"
#include "StorageDefs.h"
#include "SupportDefs.h"

class BEntry;

class BPath {
public:
    BPath();
    // `leaf`, when given, is a relative path appended to `path`.
    BPath(const char* path, const char* leaf = NULL, bool normalize = false);
    BPath(const BEntry* entry);
    BPath(const BPath& other);
    BPath& operator=(const BPath& other);
    BPath& operator=(const char* path);
    virtual ~BPath();

    // B_OK when set, B_NO_INIT when unset, else why the last SetTo or Append failed
    // (B_BAD_VALUE for a null path or an absolute leaf, B_ENTRY_NOT_FOUND, ...).
    status_t InitCheck() const;
    status_t SetTo(const char* path, const char* leaf = NULL, bool normalize = false);
    status_t SetTo(const BEntry* entry);
    // Appends the relative path `path` to this one.
    status_t Append(const char* path, bool normalize = false);
    void Unset();

    // The path, or null when unset. Valid until the object changes.
    const char* Path() const;
    // The last component ("" for "/"), or null when unset.
    const char* Leaf() const;
    // The path without its last component; B_ENTRY_NOT_FOUND for "/".
    status_t GetParent(BPath* parent) const;

    bool operator==(const BPath& other) const;
    bool operator==(const char* path) const;
    bool operator!=(const BPath& other) const { return !(*this == other); }
    bool operator!=(const char* path) const { return !(*this == path); }

private:
    char* fName; // owned; null when unset
    status_t fCStatus;
};

#endif
