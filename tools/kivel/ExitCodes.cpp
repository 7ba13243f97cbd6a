/*
 * Maps the kit's status codes to the tool's exit statuses, grouping them by what a script could do
 * about the failure.
 */
#include "ExitCodes.h"

namespace kivel::tool {

int ExitCodeFor(status_t status)
{
    switch (status) {
    case B_OK:
        return kExitOk;
    case B_ENTRY_NOT_FOUND:
    case B_FILE_NOT_FOUND:
    case B_NAME_NOT_FOUND:
    case B_NOT_A_DIRECTORY:
        return kExitNoInput;
    case B_BAD_TYPE:
    case B_BAD_DATA:
    case B_NOT_A_MESSAGE:
    case B_UNSUPPORTED:
        return kExitData;
    case B_PERMISSION_DENIED:
    case B_NOT_ALLOWED:
    case B_READ_ONLY_DEVICE:
        return kExitNoPermission;
    // These may pass by themselves, so they share the status that invites another try.
    case B_TIMED_OUT:
    case B_WOULD_BLOCK:
    case B_BUSY:
    case B_INTERRUPTED:
        return kExitTempFail;
    case B_IO_ERROR:
    case B_DEVICE_FULL:
    case B_FILE_ERROR:
    case B_BUSTED_PIPE:
        return kExitIo;
    case B_FILE_EXISTS:
    case B_IS_A_DIRECTORY:
        return kExitCantCreate;
    case B_NO_MEMORY:
    case B_NO_MORE_FDS:
    case B_NO_MORE_PORTS:
    case B_NO_MORE_TEAMS:
    case B_NO_MORE_THREADS:
        return kExitOsError;
    // A bad port or team id is counted with the failed launches: there is no application to talk
    // to.
    case B_BAD_PORT_ID:
    case B_BAD_TEAM_ID:
    case B_LAUNCH_FAILED:
    case B_LAUNCH_FAILED_APP_NOT_FOUND:
    case B_LAUNCH_FAILED_EXECUTABLE:
    case B_CANCELED:
    case B_ERROR:
        return kExitUnavailable;
    // A status not listed above is reported as an internal failure, so a newly expected one needs
    // a case.
    default:
        return kExitSoftware;
    }
}

} // namespace kivel::tool
