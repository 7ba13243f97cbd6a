/*
 * Translates the open modes into open(2) flags and reads, writes, seeks and sizes the file through
 * the descriptor that OpenPath stores. SetTo checks the mode, records it and leaves the opening to
 * OpenPath, which is told to refuse directories. The I/O methods first require a B_OK status, then
 * check their arguments, then call the sys wrappers. For reads and writes two helpers fold status
 * and count into one signed result, a byte count or an error code.
 */
#include "File.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

#include "Entry.h"
#include "StorageAccess.h"
#include "Sys.h"

namespace sys = kivel::platform::sys;

namespace {

constexpr uint32 kKnownModeBits = B_ACCESS_MODE_MASK | B_FAIL_IF_EXISTS | B_CREATE_FILE
                                  | B_ERASE_FILE | B_OPEN_AT_END;

// The C library's open flags for an open mode; false for a mode that names no access.
bool OpenFlags(uint32 mode, int& flags)
{
    // A bit not listed above fails the whole mode instead of being ignored.
    if ((mode & ~kKnownModeBits) != 0)
        return false;
    switch (mode & B_ACCESS_MODE_MASK) {
    case B_READ_ONLY: flags = O_RDONLY; break;
    case B_WRITE_ONLY: flags = O_WRONLY; break;
    case B_READ_WRITE: flags = O_RDWR; break;
    default: return false;
    }
    // open(2) leaves O_EXCL undefined without O_CREAT, so B_FAIL_IF_EXISTS without B_CREATE_FILE
    // is accepted but sets no flag.
    if (mode & B_CREATE_FILE) {
        flags |= O_CREAT;
        if (mode & B_FAIL_IF_EXISTS)
            flags |= O_EXCL;
    }
    if (mode & B_ERASE_FILE)
        flags |= O_TRUNC;
    if (mode & B_OPEN_AT_END)
        flags |= O_APPEND;
    return true;
}

// A descriptor that refuses the direction (EBADF: a read of a file opened for writing only)
// is the caller's mistake about the open mode.
ssize_t IoResult(status_t status, size_t done)
{
    // The methods return B_FILE_ERROR themselves when the file is not set, so mapping EBADF to
    // B_NOT_ALLOWED lets a caller tell the two cases apart.
    if (status != B_OK)
        return status == B_FILE_ERROR ? B_NOT_ALLOWED : status;
    return static_cast<ssize_t>(done);
}

// A write that failed partway returns what went through, as write(2) would; the failure
// itself shows at the next write.
ssize_t WriteResult(status_t status, size_t done)
{
    // If 4096 of 10000 bytes went out before the disk filled up, the result is 4096; if none did,
    // it is the error. `done` counts on failure too, so the sys call must set it then as well.
    return done > 0 ? static_cast<ssize_t>(done) : IoResult(status, done);
}

} // namespace

BFile::BFile() : fMode(0) {}

BFile::BFile(const char* path, uint32 openMode) : BFile()
{
    SetTo(path, openMode);
}

BFile::BFile(const BEntry* entry, uint32 openMode) : BFile()
{
    SetTo(entry, openMode);
}

BFile::~BFile() = default;

status_t BFile::SetTo(const char* path, uint32 openMode)
{
    int flags;
    if (!OpenFlags(openMode, flags)) {
        // A bad mode also closes the file that was open before. The status is set after Unset,
        // which would otherwise reset it to B_NO_INIT.
        Unset();
        fCStatus = B_BAD_VALUE;
        return fCStatus;
    }
    // Stored before the open is known to succeed; IsReadable and IsWritable check the status as
    // well, so the mode of a failed open does not count.
    fMode = openMode;
    return OpenPath(path, flags, true);
}

status_t BFile::SetTo(const BEntry* entry, uint32 openMode)
{
    const char* path = entry != nullptr ? kivel::platform::storage::EntryAccess::Path(*entry) : nullptr;
    if (path == nullptr) {
        Unset();
        // No entry at all is a bad value, while an entry that failed earlier passes on its own
        // reason.
        fCStatus = entry == nullptr ? B_BAD_VALUE
                   : entry->InitCheck() != B_OK ? entry->InitCheck() : B_NO_INIT;
        return fCStatus;
    }
    return SetTo(path, openMode);
}

bool BFile::IsReadable() const
{
    // The access part is one value out of three, so it is compared whole and not tested bit by
    // bit.
    uint32 access = fMode & B_ACCESS_MODE_MASK;
    return fCStatus == B_OK && (access == B_READ_ONLY || access == B_READ_WRITE);
}

bool BFile::IsWritable() const
{
    uint32 access = fMode & B_ACCESS_MODE_MASK;
    return fCStatus == B_OK && (access == B_WRITE_ONLY || access == B_READ_WRITE);
}

ssize_t BFile::Read(void* buffer, size_t size)
{
    if (fCStatus != B_OK)
        return B_FILE_ERROR;
    // A null buffer is fine as long as nothing is to be read into it.
    if (buffer == nullptr && size > 0)
        return B_BAD_VALUE;
    size_t done;
    status_t status = sys::Read(fFd, buffer, size, &done);
    return IoResult(status, done);
}

ssize_t BFile::Write(const void* buffer, size_t size)
{
    if (fCStatus != B_OK)
        return B_FILE_ERROR;
    if (buffer == nullptr && size > 0)
        return B_BAD_VALUE;
    // Whole: the kernel may take a write to a pipe, or one interrupted by a signal, in parts.
    size_t done;
    status_t status = sys::WriteFully(fFd, buffer, size, &done);
    return WriteResult(status, done);
}

ssize_t BFile::ReadAt(off_t position, void* buffer, size_t size)
{
    if (fCStatus != B_OK)
        return B_FILE_ERROR;
    // A negative position is refused here, before the system call sees it.
    if (position < 0 || (buffer == nullptr && size > 0))
        return B_BAD_VALUE;
    size_t done;
    status_t status = sys::ReadAt(fFd, buffer, size, position, &done);
    return IoResult(status, done);
}

ssize_t BFile::WriteAt(off_t position, const void* buffer, size_t size)
{
    if (fCStatus != B_OK)
        return B_FILE_ERROR;
    if (position < 0 || (buffer == nullptr && size > 0))
        return B_BAD_VALUE;
    size_t done;
    status_t status = sys::WriteFullyAt(fFd, buffer, size, position, &done);
    return WriteResult(status, done);
}

off_t BFile::Seek(off_t position, uint32 seekMode)
{
    if (fCStatus != B_OK)
        return B_FILE_ERROR;
    // Other modes the system may know, such as SEEK_DATA, are refused.
    if (seekMode != SEEK_SET && seekMode != SEEK_CUR && seekMode != SEEK_END)
        return B_BAD_VALUE;
    off_t result;
    status_t status = sys::Seek(fFd, position, static_cast<int>(seekMode), &result);
    return status != B_OK ? status : result;
}

off_t BFile::Position() const
{
    if (fCStatus != B_OK)
        return B_FILE_ERROR;
    off_t result;
    // Moving by 0 from the current position reports it without changing it.
    status_t status = sys::Seek(fFd, 0, SEEK_CUR, &result);
    return status != B_OK ? status : result;
}

status_t BFile::GetSize(off_t* size) const
{
    if (fCStatus != B_OK)
        return B_FILE_ERROR;
    if (size == nullptr)
        return B_BAD_VALUE;
    struct stat st;
    // Asks the descriptor, not a path, so the answer holds after the file is renamed or unlinked.
    if (status_t status = sys::Fstat(fFd, &st); status != B_OK)
        return status;
    *size = st.st_size;
    return B_OK;
}

status_t BFile::SetSize(off_t size)
{
    if (fCStatus != B_OK)
        return B_FILE_ERROR;
    if (size < 0)
        return B_BAD_VALUE;
    status_t status = sys::Ftruncate(fFd, size);
    if (status == B_OK)
        return B_OK;
    // EBADF or EINVAL: not opened for writing, or no regular file.
    return status == B_FILE_ERROR || status == B_BAD_VALUE ? B_NOT_ALLOWED : status;
}
