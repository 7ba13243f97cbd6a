// A throw-away volume for one test: a fresh directory tree, made the boot volume for as long as
// the fixture lives, and removed afterwards.
#ifndef KIVEL_TESTS_STORAGE_FIXTURE_H
#define KIVEL_TESTS_STORAGE_FIXTURE_H

#include <string>
#include <vector>

#include "SupportDefs.h"

namespace kivel::test {

class TempVolume {
public:
    TempVolume();
    ~TempVolume();
    TempVolume(const TempVolume&) = delete;
    TempVolume& operator=(const TempVolume&) = delete;

    // The volume's root, absolute and resolved.
    const std::string& Root() const { return fRoot; }
    std::string Path(const std::string& relative) const { return fRoot + "/" + relative; }

    // Makes a file (and the directories on its way) and returns its path.
    std::string MakeFile(const std::string& relative, const std::string& contents = "");
    std::string MakeDir(const std::string& relative);
    std::string MakeLink(const std::string& relative, const std::string& target);
    // Sets a raw xattr, as a tool other than the kit would: no type recorded.
    void SetRawXattr(const std::string& relative, const std::string& xattrName, const std::string& value);
    // A service description file as the lookup expects it, strings with their terminating zero.
    std::string MakeDescription(const std::string& relative, const std::string& type = "application/x-BMessageProtocol");

    // The paths relative to the root, for comparing results.
    std::vector<std::string> Relative(const std::vector<std::string>& paths) const;

private:
    std::string fRoot;
    std::string fBase;
    std::string fSavedBootVolume;
    bool fHadBootVolume;
};

// Writes `value` with its terminating zero as a typed attribute, through the kit.
void WriteString(const std::string& path, const char* name, const std::string& value,
                 type_code type);

} // namespace kivel::test

#endif
