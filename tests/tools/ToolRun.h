// Running the built kivel as a user does, for the tool's tests: with its standard output on a
// pipe, on a terminal (a pseudo-terminal the test reads) or on a file such as /dev/full, with
// settings added to or taken from its environment; to its end, or as a child read line by line.
#ifndef KIVEL_TESTS_TOOLS_TOOL_RUN_H
#define KIVEL_TESTS_TOOLS_TOOL_RUN_H

#include <string>
#include <sys/types.h>
#include <vector>

#include <OS.h>

#include "Child.h"

namespace kivel::test {

struct ToolOptions {
    std::vector<std::string> environment; // NAME=VALUE, in place of any inherited NAME
    std::vector<std::string> unset;       // names taken out of the environment
    std::string stdoutPath;               // standard output goes to this file instead
    bool terminal = false;                // standard output is a terminal
};

struct ToolResult {
    int status = -1; // the exit status; 128 + the signal when one ended it; -1 when it hung
    std::string out; // what it wrote on standard output ('\r' of a terminal taken out)
    std::string err;
};

// Runs `program` with `arguments` to its end, at most `timeout` (then it is killed).
ToolResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const ToolOptions& options = {}, bigtime_t timeout = 20000000);
// The same for kivel.
ToolResult RunTool(const std::vector<std::string>& arguments, const ToolOptions& options = {});

// A kivel that runs on (monitor) while the test reads its standard output, and with
// `mergeErrors` its standard error too, line by line. Killed at the end unless waited for.
class ToolChild : public testkit::Child {
public:
    ToolChild(const std::vector<std::string>& arguments, const ToolOptions& options = {}, bool mergeErrors = false);

    // The next line without its newline ('\r' of a terminal taken out); empty after `timeout`
    // or at the end of the output.
    std::string ReadLine(bigtime_t timeout = 10000000);
};

// How many lines `text` has (its newlines).
size_t LineCount(const std::string& text);

} // namespace kivel::test

#endif
