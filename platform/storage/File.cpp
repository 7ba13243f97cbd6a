#include "File.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Entry.h"
#include "StorageAccess.h"

namespace {

constexpr uint32 kKnownModeBits = B_ACCESS_MODE_MASK | B_FAIL_IF_EXISTS | B_CREATE_FILE
                                  | B_ERASE_FILE | B_OPEN_AT_END;

// The C library's open flags for an open mode; false for a mode that names no access.
bool OpenFlags(uint32 mode, int& flags)
{
    if ((mode & ~kKnownModeBits) != 0)
        return false;
    switch (mode & B_ACCESS_MODE_MASK) {
    case B_READ_ONLY: flags = O_RDONLY; break;
    case B_WRITE_ONLY: flags = O_WRONLY; break;
    case B_READ_WRITE: flags = O_RDWR; break;
    default: return false;
    }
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

ssize_t IoResult(ssize_t result)
{
    if (result >= 0)
        return result;
    return errno == EBADF ? B_NOT_ALLOWED : status_from_errno(errno);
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
        Unset();
        fCStatus = B_BAD_VALUE;
        return fCStatus;
    }
    fMode = openMode;
    return OpenPath(path, flags, true);
}

status_t BFile::SetTo(const BEntry* entry, uint32 openMode)
{
    const char* path = entry != nullptr ? kivel::platform::storage::EntryAccess::Path(*entry) : nullptr;
    if (path == nullptr) {
        Unset();
        fCStatus = entry == nullptr ? B_BAD_VALUE
                   : entry->InitCheck() != B_OK ? entry->InitCheck() : B_NO_INIT;
        return fCStatus;
    }
    return SetTo(path, openMode);
}

bool BFile::IsReadable() const
{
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
    if (buffer == nullptr && size > 0)
        return B_BAD_VALUE;
    ssize_t result;
    do {
        result = ::read(fFd, buffer, size);
    } while (result < 0 && errno == EINTR);
    return IoResult(result);
}

ssize_t BFile::Write(const void* buffer, size_t size)
{
    if (fCStatus != B_OK)
        return B_FILE_ERROR;
    if (buffer == nullptr && size > 0)
        return B_BAD_VALUE;
    ssize_t result;
    do {
        result = ::write(fFd, buffer, size);
    } while (result < 0 && errno == EINTR);
    return IoResult(result);
}

ssize_t BFile::ReadAt(off_t position, void* buffer, size_t size)
{
    if (fCStatus != B_OK)
        return B_FILE_ERROR;
    if (position < 0 || (buffer == nullptr && size > 0))
        return B_BAD_VALUE;
    ssize_t result;
    do {
        result = ::pread(fFd, buffer, size, position);
    } while (result < 0 && errno == EINTR);
    return IoResult(result);
}

ssize_t BFile::WriteAt(off_t position, const void* buffer, size_t size)
{
    if (fCStatus != B_OK)
        return B_FILE_ERROR;
    if (position < 0 || (buffer == nullptr && size > 0))
        return B_BAD_VALUE;
    ssize_t result;
    do {
        result = ::pwrite(fFd, buffer, size, position);
    } while (result < 0 && errno == EINTR);
    return IoResult(result);
}

off_t BFile::Seek(off_t position, uint32 seekMode)
{
    if (fCStatus != B_OK)
        return B_FILE_ERROR;
    if (seekMode != SEEK_SET && seekMode != SEEK_CUR && seekMode != SEEK_END)
        return B_BAD_VALUE;
    off_t result = ::lseek(fFd, position, static_cast<int>(seekMode));
    return result < 0 ? status_from_errno(errno) : result;
}

off_t BFile::Position() const
{
    if (fCStatus != B_OK)
        return B_FILE_ERROR;
    off_t result = ::lseek(fFd, 0, SEEK_CUR);
    return result < 0 ? status_from_errno(errno) : result;
}

status_t BFile::GetSize(off_t* size) const
{
    if (fCStatus != B_OK)
        return B_FILE_ERROR;
    if (size == nullptr)
        return B_BAD_VALUE;
    struct stat st;
    if (::fstat(fFd, &st) != 0)
        return status_from_errno(errno);
    *size = st.st_size;
    return B_OK;
}

status_t BFile::SetSize(off_t size)
{
    if (fCStatus != B_OK)
        return B_FILE_ERROR;
    if (size < 0)
        return B_BAD_VALUE;
    int result;
    do {
        result = ::ftruncate(fFd, size);
    } while (result < 0 && errno == EINTR);
    if (result == 0)
        return B_OK;
    return errno == EBADF || errno == EINVAL ? B_NOT_ALLOWED : status_from_errno(errno);
}
