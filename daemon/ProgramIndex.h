// Which program in the launch folders carries which application signature.
//
// A program's signature is its "BEOS:APP_SIG" resource. Finding one rereads the folders (a
// directory listing and a stat per file), and the resources only of the files that are new or
// changed since the last look, so a folder of servers costs little however often it is asked.
// Not thread-safe: the launcher holds a lock around it.
#ifndef KIVEL_DAEMON_PROGRAM_INDEX_H
#define KIVEL_DAEMON_PROGRAM_INDEX_H

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace kivel::relay {

class ProgramIndex {
public:
    explicit ProgramIndex(std::vector<std::string> folders) : fFolders(std::move(folders)) {}

    // The path of an executable regular file whose signature is `signature`: the first in the
    // order of the folders, and by name within a folder. Empty when none has it.
    std::string Find(const std::string& signature);

    // The signatures of every such file, as Find would find them.
    std::vector<std::string> Signatures();

    const std::vector<std::string>& Folders() const { return fFolders; }

private:
    struct Entry {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        std::string signature; // empty: no readable signature
    };

    // Every executable regular file of the folders, in Find's order, with its signature
    // (empty when it has none).
    void Scan(const std::function<void(const std::string& path, const std::string& signature)>& each);
    // The signature of the file at `path`, read again only when it changed.
    const std::string& SignatureOf(const std::string& path, const struct stat& info);

    std::vector<std::string> fFolders;
    std::map<std::string, Entry> fEntries;
};

} // namespace kivel::relay

#endif
