/*
 * Finds service description files by a query on the boot volume rather than by walking folders,
 * and reads their attributes. FindServiceFiles takes group and service from the last two parts of
 * each path and has ReadString fetch the rest. Results are appended to the caller's vector, which
 * is not cleared first. BootVolumeText stands apart and only supplies text for messages.
 */
#include "ServiceFiles.h"

#include <cstring>
#include <filesystem>

#include <Entry.h>
#include <FindDirectory.h>
#include <Node.h>
#include <Path.h>
#include <Query.h>
#include <TypeConstants.h>
#include <Volume.h>
#include <VolumeRoster.h>

namespace kivel::tool {

namespace {

std::optional<std::string> ReadString(BNode& node, const char* name)
{
    // At most 255 bytes are taken. The text ends at the first zero, so "FACT" stored as 5 bytes
    // gives 4 characters.
    char buffer[256] = {};
    ssize_t read = node.ReadAttr(name, B_STRING_TYPE, 0, buffer, sizeof buffer - 1);
    if (read < 0)
        return std::nullopt;
    return std::string(buffer, strnlen(buffer, static_cast<size_t>(read)));
}

} // namespace

status_t FindServiceFiles(const char* service, std::vector<ServiceFile>* files)
{
    BVolumeRoster roster;
    BVolume volume;
    if (status_t status = roster.GetBootVolume(&volume); status != B_OK)
        return status;
    BQuery query;
    query.SetVolume(&volume);
    // The predicate is pushed in postfix order: attribute, value, operator, and B_AND after both
    // comparisons.
    query.PushAttr("BEOS:TYPE");
    query.PushString(kServiceFileType);
    query.PushOp(B_EQ);
    if (service != nullptr) {
        query.PushAttr("name");
        query.PushString(service);
        query.PushOp(B_EQ);
        query.PushOp(B_AND);
    }
    if (status_t status = query.Fetch(); status != B_OK)
        return status;
    BEntry entry;
    while (query.GetNextEntry(&entry) == B_OK) {
        BPath path;
        // An entry whose path cannot be had is left out and does not end the search.
        if (entry.GetPath(&path) != B_OK)
            continue;
        ServiceFile file;
        file.path = path.Path();
        std::filesystem::path where(file.path);
        file.group = where.parent_path().filename().string();
        file.service = where.filename().string();
        BNode node(file.path.c_str());
        file.node = ReadString(node, "META:snode");
        file.signature = ReadString(node, "META:ssig");
        file.tid = ReadString(node, "META:tid");
        files->push_back(std::move(file));
    }
    return B_OK;
}

std::string BootVolumeText()
{
    BPath root;
    if (status_t status = find_directory(B_BEOS_BOOT_DIRECTORY, &root, false); status != B_OK)
        return std::string("(") + status_text(status) + ")";
    return root.Path();
}

} // namespace kivel::tool
