/*
 * Creates a temporary directory tree whose "boot" directory KIVEL_BOOT_VOLUME names while a
 * TempVolume exists. The base is chosen by probing for user xattrs, since the attributes that
 * tests write need them. The Make methods turn relative names into paths under the root and hand
 * those paths back, so WriteString can then attach typed attributes. The environment variable is
 * shared by the whole process, so fixtures that overlap must end in reverse order of creation for
 * the first value to return.
 */
#include "Fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Node.h"
#include "TypeConstants.h"

namespace kivel::test {

namespace {

// Whether user xattrs work in `directory`; some /tmp file systems (tmpfs on older kernels)
// refuse them.
bool HoldsXattrs(const std::string& directory)
{
    // The process id keeps test programs running at the same time from sharing a probe file.
    std::string probe = directory + "/kivel-xattr-probe-" + std::to_string(::getpid());
    { std::ofstream(probe).put('x'); }
    // If the probe file could not be created, this fails too, so an unwritable directory is also
    // turned down.
    bool works = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    ::unlink(probe.c_str());
    return works;
}

std::string TempBase()
{
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    if (HoldsXattrs(base))
        return base;
    // The build tree is on a real disk; tests set KIVEL_TEST_BIN_DIR to it.
    const char* build = std::getenv("KIVEL_TEST_BIN_DIR");
    return build != nullptr ? build : ".";
}

} // namespace

TempVolume::TempVolume()
{
    std::string pattern = TempBase() + "/kivel-storage-XXXXXX";
    // mkdtemp replaces the X's in place, so from here on the pattern holds the real directory
    // name.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    // Relative() compares by prefix, so symlinks and a relative base such as "." must be resolved
    // first.
    fBase = std::filesystem::canonical(pattern).string();
    // The root is named like a volume so that tests can check its name.
    fRoot = fBase + "/boot";
    std::filesystem::create_directory(fRoot);

    const char* saved = std::getenv("KIVEL_BOOT_VOLUME");
    // Kept apart from the saved text so that a variable set to nothing is not confused with one
    // that was unset.
    fHadBootVolume = saved != nullptr;
    if (saved != nullptr)
        fSavedBootVolume = saved;
    ::setenv("KIVEL_BOOT_VOLUME", fRoot.c_str(), 1);
}

TempVolume::~TempVolume()
{
    if (fHadBootVolume)
        ::setenv("KIVEL_BOOT_VOLUME", fSavedBootVolume.c_str(), 1);
    else
        ::unsetenv("KIVEL_BOOT_VOLUME");
    std::error_code ignored;
    std::filesystem::permissions(fBase, std::filesystem::perms::owner_all, ignored);
    // A test may have taken permissions away. Each directory gets its owner bits back before the
    // walk steps into it, and links are skipped because the change would land on their targets.
    for (auto& entry : std::filesystem::recursive_directory_iterator(fBase, ignored)) {
        if (!entry.is_symlink())
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(fBase, ignored);
}

std::string TempVolume::MakeFile(const std::string& relative, const std::string& contents)
{
    std::string path = Path(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream closes at the end of this statement, so the contents are written out
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
}

std::string TempVolume::MakeDir(const std::string& relative)
{
    std::string path = Path(relative);
    std::filesystem::create_directories(path);
    return path;
}

std::string TempVolume::MakeLink(const std::string& relative, const std::string& target)
{
    std::string path = Path(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The target is stored as given: a relative one resolves from the link's own directory, and it
    // need not exist.
    std::filesystem::create_symlink(target, path);
    return path;
}

void TempVolume::SetRawXattr(const std::string& relative, const std::string& xattrName,
                             const std::string& value)
{
    ASSERT_EQ(::lsetxattr(Path(relative).c_str(), xattrName.c_str(), value.data(), value.size(), 0), 0)
        << relative << " " << xattrName;
}

std::string TempVolume::MakeDescription(const std::string& relative, const std::string& type)
{
    std::string path = MakeFile(relative);
    WriteString(path, "BEOS:TYPE", type, B_MIME_STRING_TYPE);
    WriteString(path, "META:snode", "localhost", B_STRING_TYPE);
    WriteString(path, "META:ssig", "application/x-vnd.hdw-KVSV", B_STRING_TYPE);
    WriteString(path, "META:tid", "FACT", B_STRING_TYPE);
    return path;
}

std::vector<std::string> TempVolume::Relative(const std::vector<std::string>& paths) const
{
    std::vector<std::string> relative;
    for (const std::string& path : paths)
        relative.push_back(path.rfind(fRoot + "/", 0) == 0 ? path.substr(fRoot.size() + 1) : path);
    return relative;
}

void WriteString(const std::string& path, const char* name, const std::string& value, type_code type)
{
    BNode node(path.c_str());
    ASSERT_EQ(node.InitCheck(), B_OK) << path;
    // The added byte is the zero that c_str() supplies, so "FACT" is stored as 5 bytes.
    ASSERT_EQ(node.WriteAttr(name, type, 0, value.c_str(), value.size() + 1),
              static_cast<ssize_t>(value.size() + 1));
}

} // namespace kivel::test
