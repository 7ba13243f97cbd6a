// Command codes the application kit itself sends and understands.
#ifndef KIVEL_PLATFORM_APP_DEFS_H
#define KIVEL_PLATFORM_APP_DEFS_H

#include "SupportDefs.h"

enum : uint32 {
    B_ABOUT_REQUESTED = '_ABR',
    B_ARGV_RECEIVED = '_ARG',
    B_CANCEL = '_CNC',
    B_MESSAGE_NOT_UNDERSTOOD = '_MNU',
    B_NO_REPLY = '_NRP',
    B_PULSE = '_PUL',
    B_QUIT_REQUESTED = '_QRQ',
    B_READY_TO_RUN = '_RTR',
    B_REFS_RECEIVED = '_RRC',
    B_REPLY = '_RPL',
    B_SILENT_RELAUNCH = 'AREL',
};

#endif
