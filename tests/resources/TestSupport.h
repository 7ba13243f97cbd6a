// Helpers of the resource tests: a scratch directory, whole-file reads and writes, and running a
// program with its output captured.
#ifndef KIVEL_TESTS_RESOURCES_TEST_SUPPORT_H
#define KIVEL_TESTS_RESOURCES_TEST_SUPPORT_H

#include <string>
#include <vector>

namespace kivel::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at scope exit.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return fPath; }
    std::string File(const std::string& name) const { return fPath + "/" + name; }

private:
    std::string fPath;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
void CopyFile(const std::string& from, const std::string& to); // keeps the mode bits

struct RunResult {
    int exitStatus = -1; // -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs argv[0] (a path) with its standard output and error captured, and waits for it.
RunResult RunProgram(const std::vector<std::string>& argv);

} // namespace kivel::test

#endif
