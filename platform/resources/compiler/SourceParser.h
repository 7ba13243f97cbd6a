// The resource source language: one resource per statement, in the order the container keeps
// them. A '#' starts a comment.
//
//   signature "application/x-vnd.example"      BEOS:APP_SIG     'MIMS' 1
//   type "application/x-vnd.Be-elfexecutable"  BEOS:TYPE        'MIMS' 2
//   flags B_MULTIPLE_LAUNCH | B_BACKGROUND_APP BEOS:APP_FLAGS   'APPF' 1   (names or numbers)
//   version {                                  BEOS:APP_VERSION 'APPV' 1
//       major 1 middle 2 minor 0 variety development internal 0
//       short "For BeOS Release 4" long ""
//       system { major 0 ... }                 (optional; the system record is all zero
//   }                                           without it)
//   file_types { "text/plain" ... }            BEOS:FILE_TYPES  'MSGG' 1   (a flattened
//                                              message, command code 0, its "types" strings)
//   mini_icon { 16 lines of 16 indices }       BEOS:M:STD_ICON  'MICN' 101
//   large_icon { 32 lines of 32 indices }      BEOS:L:STD_ICON  'ICON' 101
//   resource 'TYPE' ID "NAME" string "text"    any resource: a string (stored with its zero)
//   resource 'TYPE' ID "NAME" hex "00 ff 10"   or raw bytes in hexadecimal
//
// Strings that the platform reads as C strings (signature, type) are stored with their
// terminating zero. Icon indices are entries of the platform's colour map (AppFileInfo.h),
// 255 transparent; each line of an icon block is one row of pixels. Version fields are
// unsigned 32-bit numbers; varieties are development, alpha, beta, gamma, golden_master,
// final, or 0..5. Two resources with the same type and id are an error.
#ifndef KIVEL_PLATFORM_RESOURCES_COMPILER_SOURCE_PARSER_H
#define KIVEL_PLATFORM_RESOURCES_COMPILER_SOURCE_PARSER_H

#include <string>
#include <string_view>
#include <vector>

#include "ResourceContainer.h"

namespace kivel::rc {

// Parses `source`. True with `out` holding the resources in source order; false with `error`
// set to "FILE:LINE: message", `fileName` being how the source is named.
bool ParseResourceSource(std::string_view source, std::string_view fileName,
                         std::vector<platform::ResourceItem>* out, std::string* error);

} // namespace kivel::rc

#endif
