// The exit statuses of every kivel subcommand, after sysexits(3), so that a script can tell a
// mistyped command line from a daemon that is not running from a full disk. The manual page
// lists them; a new failure picks the closest one here rather than a number of its own.
#ifndef KIVEL_TOOLS_EXIT_CODES_H
#define KIVEL_TOOLS_EXIT_CODES_H

#include <Errors.h>

namespace kivel::tool {

enum ExitCode : int {
    kExitOk = 0,
    kExitUsage = 64,       // the command line is wrong: unknown command or option, bad value
    kExitData = 65,        // a file or a reply is not what it should be (damaged, wrong kind)
    kExitNoInput = 66,     // a file, attribute, resource or service that was named is not there
    kExitUnavailable = 69, // the daemon or the application is not running; the relay refused
    kExitSoftware = 70,    // the kit answered something that cannot happen
    kExitOsError = 71,     // the system refused: out of memory, of descriptors
    kExitCantCreate = 73,  // an output file cannot be made, or would replace one
    kExitIo = 74,          // reading or writing failed, standard output included
    kExitTempFail = 75,    // a wait timed out, or something is busy: trying again may work
    kExitProtocol = 76,    // the server did not understand the request, or dropped it
    kExitNoPermission = 77 // permission denied
};

// The exit status for a failure the kit reported with `status`.
int ExitCodeFor(status_t status);

} // namespace kivel::tool

#endif
