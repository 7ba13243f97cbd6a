// The names, ids and stored sizes of the application metadata resources (listed in
// AppFileInfo.h), shared by the compiler that writes them and the kits that read them.
#ifndef KIVEL_PLATFORM_RESOURCES_APP_METADATA_FORMAT_H
#define KIVEL_PLATFORM_RESOURCES_APP_METADATA_FORMAT_H

#include <string>

#include "AppFileInfo.h"

namespace kivel::platform {

inline constexpr char kAppSignatureName[] = "BEOS:APP_SIG";
inline constexpr char kFileTypeName[] = "BEOS:TYPE";
inline constexpr char kAppFlagsName[] = "BEOS:APP_FLAGS";
inline constexpr char kAppVersionName[] = "BEOS:APP_VERSION";
inline constexpr char kFileTypesName[] = "BEOS:FILE_TYPES";
inline constexpr char kMiniIconName[] = "BEOS:M:STD_ICON";
inline constexpr char kLargeIconName[] = "BEOS:L:STD_ICON";

inline constexpr int32 kAppSignatureId = 1;
inline constexpr int32 kFileTypeId = 2;
inline constexpr int32 kAppFlagsId = 1;
inline constexpr int32 kAppVersionId = 1;
inline constexpr int32 kFileTypesId = 1;
inline constexpr int32 kIconId = 101;

inline constexpr size_t kVersionRecordSize = sizeof(version_info);

// The stored form of one record: little-endian integers, texts zero-padded to their arrays.
// The texts must fit with their terminating zero (the caller checks).
std::string EncodeVersionRecord(const version_info& info);

} // namespace kivel::platform

#endif
