// Path names as the storage kit keeps them: absolute, with the directories on the way resolved.
#ifndef KIVEL_PLATFORM_STORAGE_PATH_UTIL_H
#define KIVEL_PLATFORM_STORAGE_PATH_UTIL_H

#include <string>
#include <string_view>

#include "Errors.h"

namespace kivel::platform::storage {

// `path` made absolute against the working directory, without touching anything else.
status_t MakeAbsolute(const char* path, std::string& out);

// The place an entry made from `path` names: the directory part resolved (it must exist and be a
// directory), the last name kept unless it is "." or "..", or it is a link and `traverse` asks to
// follow it. `out` is untouched on failure.
status_t ResolveEntryPath(const char* path, bool traverse, std::string& out);

// Whether an absolute path has "." or ".." components, doubled slashes or a trailing slash.
bool NeedsNormalizing(std::string_view path);

// The last component of an absolute path ("" for "/") and everything before it ("/" for a
// component directly under the root).
std::string_view LeafOf(std::string_view path);
std::string ParentOf(std::string_view path);

// Joins a directory path and a name with exactly one slash.
std::string JoinPath(std::string_view directory, std::string_view name);

// The order of results: depth-first with each directory's names in byte order, which is byte
// order of the whole paths with '/' ranked below every other byte.
bool WalkOrderLess(std::string_view a, std::string_view b);

} // namespace kivel::platform::storage

#endif
