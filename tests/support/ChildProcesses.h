// Test helpers for work that crosses processes: a private runtime directory and boot volume
// per test, child programs started in them, and nothing left running when the test ends.
#ifndef KIVEL_TESTS_SUPPORT_CHILD_PROCESSES_H
#define KIVEL_TESTS_SUPPORT_CHILD_PROCESSES_H

#include <string>
#include <sys/types.h>
#include <vector>

#include <OS.h>

#include "PrivateSystem.h"

namespace kivel::test {

// A temporary directory, removed with everything in it when this goes.
using testkit::TempDir;

// Points this process (and every child it starts) at a fresh runtime directory and boot
// volume, for as long as it lives; children still running at the end are killed.
using IsolatedSystem = testkit::PrivateSystem;

// Where the build put the programs (KIVEL_BIN_DIR) and the test programs (KIVEL_TEST_BIN_DIR).
std::string BinDir();
std::string TestBinDir();

// The socket the application of `team` listens on in `runtimeDir` (named after its team and
// its process instance), or "" when there is none.
std::string SocketOf(const std::string& runtimeDir, pid_t team);

// `program` and `arguments` as execv takes them, ending in a null; they point into the
// strings given, which must outlive the result.
std::vector<char*> ArgvFor(const std::string& program, const std::vector<std::string>& arguments);

// The whole content of a file.
std::string ReadFile(const std::string& path);

// The next line (without its newline) that comes on `fd` before `deadline`, kept in `buffered`
// between calls; "" when none came in time or the stream ended first.
using testkit::ReadLineBefore;

} // namespace kivel::test

#endif
