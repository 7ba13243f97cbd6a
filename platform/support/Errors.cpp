/*
 * Maps errno values to platform status codes, and status codes to readable text. The two functions
 * share no state and meet only in the codes: ENOENT becomes B_ENTRY_NOT_FOUND, for which the table
 * holds "No such file, directory or attribute". Codes that the table lacks are formatted as a
 * number instead.
 */
#include "Errors.h"

#include <cerrno>
#include <cstdio>

namespace {

// The text is a string literal, so a pointer to it stays good for the life of the program.
struct StatusText {
    status_t status;
    const char* text;
};

// The search takes the first row that matches; were two constants to share a value, the earlier
// row's text would win.
constexpr StatusText kTexts[] = {
    {B_OK, "No error"},
    {B_ERROR, "General error"},
    {B_NO_MEMORY, "Out of memory"},
    {B_IO_ERROR, "I/O error"},
    {B_PERMISSION_DENIED, "Permission denied"},
    {B_BAD_INDEX, "Index not in range for the data set"},
    {B_BAD_TYPE, "Bad argument type passed to function"},
    {B_BAD_VALUE, "Invalid argument"},
    {B_MISMATCHED_VALUES, "Mismatched values passed to function"},
    {B_NAME_NOT_FOUND, "Name not found"},
    {B_NAME_IN_USE, "Name in use"},
    {B_TIMED_OUT, "Operation timed out"},
    {B_INTERRUPTED, "Interrupted system call"},
    {B_WOULD_BLOCK, "Operation would block"},
    {B_CANCELED, "Operation canceled"},
    {B_NO_INIT, "Initialization failed"},
    {B_BUSY, "Device or resource busy"},
    {B_NOT_ALLOWED, "Operation not allowed"},
    {B_BAD_DATA, "Bad data"},
    {B_BAD_SEM_ID, "Bad semaphore ID"},
    {B_NO_MORE_SEMS, "No more semaphores"},
    {B_BAD_THREAD_ID, "No such thread"},
    {B_NO_MORE_THREADS, "No more threads"},
    {B_BAD_THREAD_STATE, "Thread is inappropriate state"},
    {B_BAD_TEAM_ID, "No such team"},
    {B_NO_MORE_TEAMS, "No more teams"},
    {B_BAD_PORT_ID, "Bad port ID (the target is gone)"},
    {B_NO_MORE_PORTS, "No more ports"},
    {B_BAD_REPLY, "Bad reply (no one waits for it)"},
    {B_DUPLICATE_REPLY, "Duplicate reply"},
    {B_MESSAGE_TO_SELF, "Can't send message to self"},
    {B_BAD_HANDLER, "Bad handler"},
    {B_ALREADY_RUNNING, "Already running"},
    {B_LAUNCH_FAILED, "Launch failed"},
    {B_AMBIGUOUS_APP_LAUNCH, "Ambiguous app launch"},
    {B_UNKNOWN_MIME_TYPE, "Unknown MIME type"},
    {B_BAD_SCRIPT_SYNTAX, "Bad script syntax"},
    {B_LAUNCH_FAILED_NO_RESOLVE_LINK, "Could not resolve a link"},
    {B_LAUNCH_FAILED_EXECUTABLE, "File is mistakenly marked as executable"},
    {B_LAUNCH_FAILED_APP_NOT_FOUND, "Application could not be found"},
    {B_LAUNCH_FAILED_APP_IN_TRASH, "Application is in the trash"},
    {B_LAUNCH_FAILED_NO_PREFERRED_APP, "There is no preferred application for this type of file"},
    {B_LAUNCH_FAILED_FILES_APP_NOT_FOUND, "This file has a preferred app, but it could not be found"},
    {B_BAD_MIME_SNIFFER_RULE, "Bad sniffer rule"},
    {B_NOT_A_MESSAGE, "Data is not a message"},
    {B_FILE_ERROR, "Bad file descriptor or unreadable file"},
    {B_FILE_NOT_FOUND, "File not found"},
    {B_FILE_EXISTS, "File or directory already exists"},
    {B_ENTRY_NOT_FOUND, "No such file, directory or attribute"},
    {B_NAME_TOO_LONG, "Name too long"},
    {B_NOT_A_DIRECTORY, "Not a directory"},
    {B_DIRECTORY_NOT_EMPTY, "Directory not empty"},
    {B_DEVICE_FULL, "No space left on device"},
    {B_READ_ONLY_DEVICE, "Read-only file system"},
    {B_IS_A_DIRECTORY, "Is a directory"},
    {B_NO_MORE_FDS, "Too many open files"},
    {B_CROSS_DEVICE_LINK, "Cross-device link"},
    {B_LINK_LIMIT, "Too many symbolic links"},
    {B_BUSTED_PIPE, "Broken pipe"},
    {B_UNSUPPORTED, "Operation not supported"},
    {B_PARTITION_TOO_SMALL, "Partition too small"},
};

} // namespace

// Never returns null, and the caller must not free the result. How long the text lasts depends on
// the code: a listed one gives a literal, an unlisted one a buffer that is used again.
const char* status_text(status_t status)
{
    for (const StatusText& entry : kTexts) {
        if (entry.status == status)
            return entry.text;
    }
    // One buffer per thread, so threads do not disturb each other, but the next unlisted code on
    // the same thread overwrites the text. Copy it to keep it. The text takes 24 characters and a
    // terminator, well within 48.
    thread_local char unknown[48];
    // The cast prints a negative code as its bit pattern: -1 would read 0xffffffff.
    std::snprintf(unknown, sizeof unknown, "Unknown error 0x%08x", static_cast<uint32>(status));
    return unknown;
}

// Several errno values share one status, so the step cannot be undone. Code that must know the
// exact cause has to look at errno itself or at SysError::error, as the xattr reader does for
// ERANGE.
status_t status_from_errno(int error)
{
    switch (error) {
    // Zero counts as success, so errno must be passed on before another call can change it.
    case 0: return B_OK;
    case ENOMEM: return B_NO_MEMORY;
    case EIO: return B_IO_ERROR;
    case EACCES:
    case EPERM: return B_PERMISSION_DENIED;
    case EINVAL: return B_BAD_VALUE;
    case ETIMEDOUT: return B_TIMED_OUT;
    case EINTR: return B_INTERRUPTED;
    // On Linux EWOULDBLOCK is the same number, so a label of its own would not compile.
    case EAGAIN: return B_WOULD_BLOCK;
    case EBUSY: return B_BUSY;
    case EBADF: return B_FILE_ERROR;
    case EEXIST: return B_FILE_EXISTS;
    case ENOENT: return B_ENTRY_NOT_FOUND;
    case ENODATA: return B_ENTRY_NOT_FOUND; // a missing extended attribute
    case ENAMETOOLONG: return B_NAME_TOO_LONG;
    case ENOTDIR: return B_NOT_A_DIRECTORY;
    case ENOTEMPTY: return B_DIRECTORY_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT: return B_DEVICE_FULL; // a quota is as full as the disk, to the writer
    case EROFS: return B_READ_ONLY_DEVICE;
    case EISDIR: return B_IS_A_DIRECTORY;
    case EMFILE:
    case ENFILE: return B_NO_MORE_FDS;
    case EXDEV: return B_CROSS_DEVICE_LINK;
    case ELOOP: return B_LINK_LIMIT;
    case EPIPE: return B_BUSTED_PIPE;
    // EOPNOTSUPP has this same value on Linux and is covered here.
    case ENOTSUP: return B_UNSUPPORTED;
    // Shares its status with EINVAL: a buffer that is too small cannot be told from a bad argument
    // by the status alone.
    case ERANGE: return B_BAD_VALUE;
    case E2BIG: return B_BAD_VALUE;
    // All three mean that nobody is at the other end of the socket.
    case ECONNREFUSED:
    case ECONNRESET:
    case ENOTCONN: return B_BAD_PORT_ID;
    case ESRCH: return B_BAD_TEAM_ID;
    // An errno without a case still comes out as a failure, never as B_OK.
    default: return B_ERROR;
    }
}
