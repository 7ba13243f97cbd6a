/*
 * Supplies tests with program directories, file contents, a team's socket path and argument lists.
 * The directories come from the environment first, then from values fixed at build time.
 */
#include "ChildProcesses.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Roster.h>

namespace kivel::test {

std::string BinDir()
{
    const char* dir = std::getenv("KIVEL_BIN_DIR");
    return dir != nullptr ? dir : KIVEL_DEFAULT_BIN_DIR;
}

std::string TestBinDir()
{
    const char* dir = std::getenv("KIVEL_TEST_BIN_DIR");
    return dir != nullptr ? dir : KIVEL_DEFAULT_TEST_BIN_DIR;
}

std::string ReadFile(const std::string& path)
{
    // A file that can't be opened gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string SocketOf(const std::string& runtimeDir, pid_t team)
{
    // The dash ends the number, so team 12 doesn't match "123-x.sock".
    std::string prefix = std::to_string(team) + "-";
    for (const auto& entry : std::filesystem::directory_iterator(runtimeDir)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && name.ends_with(".sock"))
            return entry.path().string();
    }
    return "";
}

// The pointers borrow from both parameters, which must outlive the result. The closing null marks
// the end for exec.
std::vector<char*> ArgvFor(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

} // namespace kivel::test
