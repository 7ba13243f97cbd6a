// Type codes of message fields and attributes: four characters, the first most significant.
#ifndef KIVEL_PLATFORM_TYPE_CONSTANTS_H
#define KIVEL_PLATFORM_TYPE_CONSTANTS_H

#include "SupportDefs.h"

// Tags each kind of value with a 32-bit integer that compares as a plain number: 'BOOL' is
// 0x424F4F4C.
enum : type_code {
    B_ANY_TYPE = 'ANYT',
    B_BOOL_TYPE = 'BOOL',
    B_CHAR_TYPE = 'CHAR',
    B_DOUBLE_TYPE = 'DBLE',
    B_FLOAT_TYPE = 'FLOT',
    B_INT8_TYPE = 'BYTE',
    B_INT16_TYPE = 'SHRT',
    // The tag reads LONG but marks 32 bits, even where the compiler's long has 64.
    B_INT32_TYPE = 'LONG',
    B_INT64_TYPE = 'LLNG',
    B_UINT8_TYPE = 'UBYT',
    B_UINT16_TYPE = 'USHT',
    B_UINT32_TYPE = 'ULNG',
    B_UINT64_TYPE = 'ULLG',
    B_MESSAGE_TYPE = 'MSGG',
    B_MESSENGER_TYPE = 'MSNG',
    B_MIME_TYPE = 'MIME',
    // ReadAppMetadata requests the signature resource under this code, not B_MIME_TYPE.
    B_MIME_STRING_TYPE = 'MIMS',
    B_OFF_T_TYPE = 'OFFT',
    B_POINTER_TYPE = 'PNTR',
    B_RAW_TYPE = 'RAWT',
    B_REF_TYPE = 'RREF',
    B_SIZE_T_TYPE = 'SIZT',
    B_SSIZE_T_TYPE = 'SSZT',
    B_STRING_TYPE = 'CSTR',
    B_TIME_TYPE = 'TIME',
};

#endif
