// The syscall layer: files, directories and extended attributes.
#include "Sys.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "Errors.h"
#include "SysFailure.h"

namespace kivel::platform::sys {

using namespace detail;

// The kernel looks at `mode` only when `flags` ask for a file to be made (O_CREAT, O_TMPFILE), and
// takes the process's umask off it, so the default of 0 suits opens of files that exist.
status_t Open(const char* path, int flags, UniqueFd* out, mode_t mode)
{
    int fd = Retrying([&] { return ::open(path, flags | O_CLOEXEC, mode); });
    if (fd < 0)
        return Failed("open", path);
    out->Reset(fd);
    return B_OK;
}

// A relative `name` is looked up from `directory`, or from the working directory for AT_FDCWD; an
// absolute one ignores `directory`. A failure is recorded with `name` alone, not with the
// directory it was looked up in.
status_t OpenAt(int directory, const char* name, int flags, UniqueFd* out, mode_t mode)
{
    int fd = Retrying([&] { return ::openat(directory, name, flags | O_CLOEXEC, mode); });
    if (fd < 0)
        return Failed("openat", name);
    out->Reset(fd);
    return B_OK;
}

status_t Close(UniqueFd* fd)
{
    // Ownership is given up before the call, so that a failing close(2) cannot lead the owner's
    // destructor to close the same number again, when another thread may already have been given
    // it. An owner that is already empty is B_OK.
    int raw = fd->Release();
    if (raw < 0)
        return B_OK;
    // EINTR counts as success here, and the call stays out of Retrying: a second close could hit a
    // descriptor opened elsewhere in between.
    if (::close(raw) != 0 && errno != EINTR)
        return FailedOnFd("close", raw);
    return B_OK;
}

status_t Read(int fd, void* buffer, size_t size, size_t* done)
{
    ssize_t got = Retrying([&] { return ::read(fd, buffer, size); });
    if (got < 0) {
        *done = 0;
        // errno must reach FailedOnFd as read(2) left it, so no call that could change it may come
        // between. EAGAIN skips the record, being an answer rather than a failure.
        return errno == EAGAIN ? B_WOULD_BLOCK : FailedOnFd("read", fd);
    }
    *done = static_cast<size_t>(got);
    return B_OK;
}

// Leaves the descriptor's own offset where it was, so threads sharing one descriptor can read at
// different places without a lock. A pipe or socket fails, having no offsets.
status_t ReadAt(int fd, void* buffer, size_t size, off_t offset, size_t* done)
{
    ssize_t got = Retrying([&] { return ::pread(fd, buffer, size, offset); });
    if (got < 0) {
        *done = 0;
        return errno == EAGAIN ? B_WOULD_BLOCK : FailedOnFd("pread", fd);
    }
    *done = static_cast<size_t>(got);
    return B_OK;
}

// Read may return fewer bytes than asked, so it is called again for the rest: of 10 bytes with 6
// in, the next call asks for 4 at `bytes + 6`. On an error, B_WOULD_BLOCK included, `done` keeps
// what came before it and those bytes are in `buffer`.
status_t ReadFully(int fd, void* buffer, size_t size, size_t* done)
{
    char* bytes = static_cast<char*>(buffer);
    *done = 0;
    while (*done < size) {
        size_t got;
        if (status_t status = Read(fd, bytes + *done, size - *done, &got); status != B_OK)
            return status;
        if (got == 0)
            break;
        *done += got;
    }
    return B_OK;
}

status_t ReadFullyAt(int fd, void* buffer, size_t size, off_t offset, size_t* done)
{
    char* bytes = static_cast<char*>(buffer);
    *done = 0;
    while (*done < size) {
        size_t got;
        // The file offset moves along with the buffer: from offset 100 with 6 bytes in, the next
        // read starts at 106.
        status_t status = ReadAt(fd, bytes + *done, size - *done, offset + off_t(*done), &got);
        if (status != B_OK)
            return status;
        if (got == 0)
            break;
        *done += got;
    }
    return B_OK;
}

status_t Write(int fd, const void* data, size_t size, size_t* done)
{
    ssize_t put = Retrying([&] { return ::write(fd, data, size); });
    if (put < 0) {
        *done = 0;
        return errno == EAGAIN ? B_WOULD_BLOCK : FailedOnFd("write", fd);
    }
    *done = static_cast<size_t>(put);
    return B_OK;
}

// Leaves the descriptor's offset alone. On Linux a descriptor opened with O_APPEND gets the data
// at the end of the file, whatever `offset` says.
status_t WriteAt(int fd, const void* data, size_t size, off_t offset, size_t* done)
{
    ssize_t put = Retrying([&] { return ::pwrite(fd, data, size, offset); });
    if (put < 0) {
        *done = 0;
        return errno == EAGAIN ? B_WOULD_BLOCK : FailedOnFd("pwrite", fd);
    }
    *done = static_cast<size_t>(put);
    return B_OK;
}

status_t WriteFully(int fd, const void* data, size_t size, size_t* done)
{
    const char* bytes = static_cast<const char*>(data);
    // Counted in a local because `done` may be null. Every way out of the loop reaches the store
    // at the end, so a caller whose write of 10 bytes failed after 6 learns of the 6 and can go on
    // from there.
    size_t total = 0;
    status_t status = B_OK;
    while (total < size) {
        size_t put;
        if (status = Write(fd, bytes + total, size - total, &put); status != B_OK)
            break;
        if (put == 0) {
            status = B_IO_ERROR; // a descriptor that takes nothing would be asked for ever
            break;
        }
        total += put;
    }
    if (done != nullptr)
        *done = total;
    return status;
}

status_t WriteFullyAt(int fd, const void* data, size_t size, off_t offset, size_t* done)
{
    const char* bytes = static_cast<const char*>(data);
    size_t total = 0;
    status_t status = B_OK;
    while (total < size) {
        size_t put;
        status = WriteAt(fd, bytes + total, size - total, offset + off_t(total), &put);
        if (status != B_OK)
            break;
        if (put == 0) {
            status = B_IO_ERROR;
            break;
        }
        total += put;
    }
    if (done != nullptr)
        *done = total;
    return status;
}

// Flags that are not passed are cleared: setting O_NONBLOCK alone drops an O_APPEND set earlier.
// To add one flag, pass it together with those already set. The flags belong to the open file, so
// duplicates of the descriptor see the change too.
status_t SetStatusFlags(int fd, int flags)
{
    if (::fcntl(fd, F_SETFL, flags) != 0)
        return FailedOnFd("fcntl", fd);
    return B_OK;
}

status_t Seek(int fd, off_t offset, int whence, off_t* position)
{
    off_t result = ::lseek(fd, offset, whence);
    if (result < 0)
        return FailedOnFd("lseek", fd);
    *position = result;
    return B_OK;
}

status_t Fstat(int fd, struct stat* st)
{
    // Filled in a local and copied only on success, which keeps the caller's `st` as it was when
    // the call fails. The other stat wrappers do the same.
    struct stat found;
    if (Retrying([&] { return ::fstat(fd, &found); }) != 0)
        return FailedOnFd("fstat", fd);
    *st = found;
    return B_OK;
}

status_t FstatAt(int directory, const char* name, struct stat* st, int flags)
{
    struct stat found;
    if (Retrying([&] { return ::fstatat(directory, name, &found, flags); }) != 0)
        return Failed("fstatat", name);
    *st = found;
    return B_OK;
}

status_t Stat(const char* path, struct stat* st)
{
    struct stat found;
    if (Retrying([&] { return ::stat(path, &found); }) != 0)
        return Failed("stat", path);
    *st = found;
    return B_OK;
}

status_t Lstat(const char* path, struct stat* st)
{
    struct stat found;
    if (Retrying([&] { return ::lstat(path, &found); }) != 0)
        return Failed("lstat", path);
    *st = found;
    return B_OK;
}

status_t Ftruncate(int fd, off_t size)
{
    if (Retrying([&] { return ::ftruncate(fd, size); }) != 0)
        return FailedOnFd("ftruncate", fd);
    return B_OK;
}

// The process's umask is taken off `mode`: 0777 under a umask of 022 makes a directory of 0755.
status_t Mkdir(const char* path, mode_t mode)
{
    if (Retrying([&] { return ::mkdir(path, mode); }) != 0)
        return Failed("mkdir", path);
    return B_OK;
}

status_t MakeDirectories(const std::string& path, mode_t mode)
{
    // Takes the path one slash further each round: for "/a/b/c" the prefixes are "/a", "/a/b" and,
    // once `end` is npos, the whole path. The search starts at 1 to pass the leading slash, which
    // would otherwise give an empty prefix that mkdir refuses.
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        std::string prefix = path.substr(0, end);
        // Trying mkdir and accepting B_FILE_EXISTS, instead of looking first, leaves no gap in
        // which another process making the same directory could cause a failure.
        if (status_t status = Mkdir(prefix.c_str(), mode); status != B_OK && status != B_FILE_EXISTS)
            return status;
        if (end == std::string::npos)
            return B_OK;
    }
}

status_t Rename(const char* from, const char* to)
{
    if (Retrying([&] { return ::rename(from, to); }) != 0) {
        // Building the subject allocates, which may change errno, and Failed reads errno; hence it
        // is kept and put back.
        int error = errno;
        std::string subject = std::string(from) + ", " + to;
        errno = error;
        return Failed("rename", subject);
    }
    return B_OK;
}

status_t Unlink(const char* path)
{
    if (Retrying([&] { return ::unlink(path); }) != 0)
        return Failed("unlink", path);
    return B_OK;
}

status_t RealPath(const char* path, std::string* out)
{
    // Given a null buffer, realpath allocates the result with malloc. It is ours to free once
    // copied.
    char* resolved = ::realpath(path, nullptr);
    if (resolved == nullptr)
        return Failed("realpath", path);
    *out = resolved;
    std::free(resolved);
    return B_OK;
}

namespace {

// "/a/b, user.x" or "fd 7, user.x": where an attribute call failed.
status_t FailedOnXattr(const char* call, int fd, const char* path, const char* name)
{
    int error = errno;
    std::string subject = path != nullptr ? std::string(path) : FdSubject(fd);
    if (name != nullptr)
        subject.append(", ").append(name);
    errno = error;
    return Failed(call, subject);
}

} // namespace

status_t GetXattr(int fd, const char* path, const char* name, void* value, size_t size,
                  size_t* done)
{
    // A path takes precedence, and `fd` is then not looked at. A value may grow between a call
    // that asks its size and the one that fetches it, so a caller doing both must be ready for the
    // second to fail as too small.
    ssize_t got = Retrying([&] {
        return path != nullptr ? ::lgetxattr(path, name, value, size)
                               : ::fgetxattr(fd, name, value, size);
    });
    if (got < 0)
        return FailedOnXattr(path != nullptr ? "lgetxattr" : "fgetxattr", fd, path, name);
    *done = static_cast<size_t>(got);
    return B_OK;
}

status_t SetXattr(int fd, const char* path, const char* name, const void* value, size_t size)
{
    int result = Retrying([&] {
        // The flags of 0 create the attribute or replace its value, whichever applies.
        return path != nullptr ? ::lsetxattr(path, name, value, size, 0)
                               : ::fsetxattr(fd, name, value, size, 0);
    });
    if (result != 0)
        return FailedOnXattr(path != nullptr ? "lsetxattr" : "fsetxattr", fd, path, name);
    return B_OK;
}

status_t RemoveXattr(int fd, const char* path, const char* name)
{
    int result = Retrying([&] {
        return path != nullptr ? ::lremovexattr(path, name) : ::fremovexattr(fd, name);
    });
    if (result != 0)
        return FailedOnXattr(path != nullptr ? "lremovexattr" : "fremovexattr", fd, path, name);
    return B_OK;
}

status_t ListXattr(int fd, const char* path, char* list, size_t size, size_t* done)
{
    ssize_t got = Retrying([&] {
        return path != nullptr ? ::llistxattr(path, list, size) : ::flistxattr(fd, list, size);
    });
    if (got < 0)
        return FailedOnXattr(path != nullptr ? "llistxattr" : "flistxattr", fd, path, nullptr);
    *done = static_cast<size_t>(got);
    return B_OK;
}

// --- Reading whole small files.

status_t ReadAll(int fd, size_t limit, std::string* out)
{
    // Gathered apart from `out`, which therefore keeps its old content if a read fails partway.
    std::string text;
    char buffer[4096];
    while (text.size() < limit) {
        size_t done = 0;
        // The last read is cut to what the limit leaves: with a limit of 5000 and full reads, 4096
        // bytes are asked for and then 904. Reaching the limit is B_OK as well, so a result of
        // exactly `limit` bytes does not tell whether the file goes on.
        if (status_t status = Read(fd, buffer, std::min(sizeof buffer, limit - text.size()), &done);
            status != B_OK)
            return status;
        if (done == 0)
            break;
        text.append(buffer, done);
    }
    *out = std::move(text);
    return B_OK;
}

} // namespace kivel::platform::sys
