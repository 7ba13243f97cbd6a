// BEntry: a named place in the file tree (a directory and a name in it), whether or not a file
// is there.
//
// An entry keeps the absolute path of its place, with every directory on the way resolved
// (symbolic links followed, "." and ".." gone); its own name is resolved only when asked to
// traverse. The tree is the one Linux tree: the root directory of a volume is an ordinary
// directory, so the parent of a volume's root is the directory that holds it, and only "/" has
// no parent. An entry is a value that may be copied; one object is for one thread at a time.
#ifndef KIVEL_PLATFORM_ENTRY_H
#define KIVEL_PLATFORM_ENTRY_H

#include "Errors.h"
#include "StorageDefs.h"
#include "SupportDefs.h"

class BPath;

namespace kivel::platform::storage {
class EntryAccess;
}

class BEntry {
public:
    BEntry();
    // Sets the entry to `path` (relative paths start at the working directory). With
    // `traverse`, a symbolic link at the end of the path is followed to the entry it names.
    explicit BEntry(const char* path, bool traverse = false);
    BEntry(const BEntry& other);
    BEntry& operator=(const BEntry& other);
    virtual ~BEntry();

    // B_OK when set; B_NO_INIT when never set; else why the last SetTo failed: B_BAD_VALUE
    // for a null path, B_ENTRY_NOT_FOUND when the directory of the entry does not exist (or
    // a link to traverse leads nowhere), B_NAME_TOO_LONG, B_NOT_A_DIRECTORY, ...
    status_t InitCheck() const;
    status_t SetTo(const char* path, bool traverse = false);
    void Unset();

    // Whether a file, directory or link is at this entry now.
    bool Exists() const;
    bool IsFile() const;
    bool IsDirectory() const;
    bool IsSymLink() const;

    // The entry's name into `buffer`, which must hold B_FILE_NAME_LENGTH bytes ("/" for the
    // root of the tree). B_BAD_VALUE for a null buffer, B_NO_INIT when unset; `buffer` is
    // untouched on failure.
    status_t GetName(char* buffer) const;
    // The entry's absolute path into `path`.
    status_t GetPath(BPath* path) const;
    // The directory that holds this entry into `parent` (which may be this very object).
    // B_ENTRY_NOT_FOUND for "/", which has none; `parent` is untouched on failure.
    status_t GetParent(BEntry* parent) const;

    bool operator==(const BEntry& other) const;
    bool operator!=(const BEntry& other) const { return !(*this == other); }

private:
    friend class kivel::platform::storage::EntryAccess;

    char* fPath; // owned, absolute; null when unset
    status_t fCStatus;
};

#endif
