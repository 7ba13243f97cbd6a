// Definitions shared by the storage kit: how files are opened. The length limits of names and
// paths (B_FILE_NAME_LENGTH, B_PATH_NAME_LENGTH, B_ATTR_NAME_LENGTH) live in OS.h.
#ifndef KIVEL_PLATFORM_STORAGE_DEFS_H
#define KIVEL_PLATFORM_STORAGE_DEFS_H

#include "OS.h"
#include "SupportDefs.h"

// Open modes of BFile: one access mode, or-ed with any of the flags below it. The values are
// the kit's own; they are not the C library's O_ flags.
enum {
    B_READ_ONLY = 0x0000,
    B_WRITE_ONLY = 0x0001,
    B_READ_WRITE = 0x0002,
    B_ACCESS_MODE_MASK = 0x0003,

    B_FAIL_IF_EXISTS = 0x0100, // with B_CREATE_FILE: fail with B_FILE_EXISTS if it is there
    B_CREATE_FILE = 0x0200,    // create the file when it is missing
    B_ERASE_FILE = 0x0400,     // truncate to zero bytes on opening
    B_OPEN_AT_END = 0x0800,    // every write appends
};

#endif
