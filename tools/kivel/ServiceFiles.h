// The service description files on the boot volume, as the lookup finds them: for `kivel
// service` and for the completion of group and service names.
#ifndef KIVEL_TOOLS_SERVICE_FILES_H
#define KIVEL_TOOLS_SERVICE_FILES_H

#include <optional>
#include <string>
#include <vector>

#include <Errors.h>

namespace kivel::tool {

constexpr const char* kServiceFileType = "application/x-BMessageProtocol";

struct ServiceFile {
    std::string path;
    std::string group;   // the folder's name
    std::string service; // the file's name
    // The attributes the lookup reads; empty when one cannot be read.
    std::optional<std::string> node, signature, tid;
};

// Every description file on the boot volume (only those named `service` when it is not
// null), in the order the query delivers them, with their attributes read.
status_t FindServiceFiles(const char* service, std::vector<ServiceFile>* files);

// Where the boot volume is, for messages: its path, or why there is none, in parentheses.
std::string BootVolumeText();

} // namespace kivel::tool

#endif
