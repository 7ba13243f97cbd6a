// BFile: a node opened for reading and writing its data.
//
// Open modes are those of StorageDefs.h. Directories cannot be opened as files
// (B_IS_A_DIRECTORY). Opening never blocks, even on a FIFO. The file's attributes are reached
// through BNode. One object is for one thread at a time.
#ifndef KIVEL_PLATFORM_FILE_H
#define KIVEL_PLATFORM_FILE_H

#include <sys/types.h>

#include "Node.h"

class BFile : public BNode {
public:
    BFile();
    BFile(const char* path, uint32 openMode);
    BFile(const BEntry* entry, uint32 openMode);
    ~BFile() override;

    // InitCheck (from BNode) tells whether it opened: B_ENTRY_NOT_FOUND, B_FILE_EXISTS,
    // B_PERMISSION_DENIED, B_IS_A_DIRECTORY, B_BAD_VALUE for an unknown mode, ...
    status_t SetTo(const char* path, uint32 openMode);
    status_t SetTo(const BEntry* entry, uint32 openMode);

    bool IsReadable() const;
    bool IsWritable() const;

    // Read and Write work at the current position and move it; ReadAt and WriteAt leave it.
    // Each returns the count of bytes moved or a negative status (B_FILE_ERROR when not open,
    // B_NOT_ALLOWED when the open mode forbids it).
    ssize_t Read(void* buffer, size_t size);
    ssize_t Write(const void* buffer, size_t size);
    ssize_t ReadAt(off_t position, void* buffer, size_t size);
    ssize_t WriteAt(off_t position, const void* buffer, size_t size);
    // `seekMode` is SEEK_SET, SEEK_CUR or SEEK_END; returns the new position or a status.
    off_t Seek(off_t position, uint32 seekMode);
    off_t Position() const;
    status_t GetSize(off_t* size) const;
    status_t SetSize(off_t size);

private:
    uint32 fMode;
};

#endif
