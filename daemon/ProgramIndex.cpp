/*
 * Finds programs by the signature in their resources and remembers what it read. Find and
 * Signatures both run Scan, which lists the folders, checks each file with stat and asks
 * SignatureOf for its signature; that opens the resources only when the stat data differs from the
 * stored Entry. Scan then replaces the old entries with those it saw, so a pass has to cover every
 * folder.
 */
#include "ProgramIndex.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Resources.h>

#include "Signature.h"

namespace kivel::relay {

namespace {

constexpr type_code kSignatureType = 'MIMS';
constexpr const char* kSignatureResource = "BEOS:APP_SIG";
// A signature longer than this is no signature (B_MIME_TYPE_LENGTH with its zero).
constexpr size_t kMaxSignatureSize = 256;
// Files looked at per folder; a folder with more is read only this far.
constexpr size_t kMaxFilesPerFolder = 4096;

std::vector<std::string> NamesIn(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return names;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        names.emplace_back(entry->d_name);
        if (names.size() >= kMaxFilesPerFolder)
            break;
    }
    ::closedir(dir);
    // readdir promises no order; sorting makes the first match within a folder follow the names.
    std::sort(names.begin(), names.end());
    return names;
}

std::string ReadSignature(const std::string& path)
{
    BResources resources;
    if (resources.SetTo(path.c_str()) != B_OK)
        return {};
    size_t size = 0;
    // The data belongs to `resources` and goes away with it, so the text is returned as a copy.
    const void* data = resources.LoadResource(kSignatureType, kSignatureResource, &size);
    if (data == nullptr || size == 0 || size > kMaxSignatureSize)
        return {};
    const char* text = static_cast<const char*>(data);
    // Stored with its terminating zero; a value without one is taken up to its end.
    return std::string(text, ::strnlen(text, size));
}

} // namespace

const std::string& ProgramIndex::SignatureOf(const std::string& path, const struct stat& info)
{
    Entry& entry = fEntries[path];
    // A new path has a zeroed Entry, which does not match a real file, so it is read. A file
    // without a signature is stored with an empty one and not opened again until it changes.
    bool same = entry.device == info.st_dev && entry.inode == info.st_ino && entry.size == info.st_size
                && entry.modified.tv_sec == info.st_mtim.tv_sec
                && entry.modified.tv_nsec == info.st_mtim.tv_nsec;
    if (!same) {
        entry.device = info.st_dev;
        entry.inode = info.st_ino;
        entry.size = info.st_size;
        entry.modified = info.st_mtim;
        entry.signature = ReadSignature(path);
    }
    return entry.signature;
}

void ProgramIndex::Scan(const std::function<void(const std::string& path, const std::string& signature)>& each)
{
    std::map<std::string, Entry> seen;
    for (const std::string& folder : fFolders) {
        for (const std::string& name : NamesIn(folder)) {
            std::string path = folder + "/" + name;
            struct stat info;
            // stat follows symbolic links, so a link to an executable file counts as one.
            if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0)
                continue;
            const std::string& itsSignature = SignatureOf(path, info);
            // Copied, not moved: `itsSignature` refers to the string in fEntries and is still
            // passed on below.
            seen[path] = fEntries[path];
            each(path, itsSignature);
        }
    }
    // Files that went away are forgotten, so the index never outgrows the folders.
    fEntries.swap(seen);
}

std::string ProgramIndex::Find(const std::string& signature)
{
    std::string found;
    Scan([&](const std::string& path, const std::string& itsSignature) {
        // The first match is kept, but the scan goes on: entries it did not reach would be lost
        // from the index.
        if (found.empty() && platform::SameSignature(itsSignature.c_str(), signature.c_str()))
            found = path;
    });
    return found;
}

std::vector<std::string> ProgramIndex::Signatures()
{
    std::vector<std::string> signatures;
    Scan([&](const std::string&, const std::string& signature) {
        // Two files with the same signature list it twice.
        if (!signature.empty())
            signatures.push_back(signature);
    });
    return signatures;
}

} // namespace kivel::relay
