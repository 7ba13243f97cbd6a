/*
 * Turns a ToolOptions into the settings of a child process, then either runs the program to its
 * end and returns status and outputs, or leaves a child running whose lines the test takes one at
 * a time. Both ways go through ChildOptions, so they differ only in where standard error goes.
 */
#include "ToolRun.h"

#include <algorithm>

#include "ChildProcesses.h"

namespace kivel::test {

namespace {

testkit::Child::Options ChildOptions(const ToolOptions& options, testkit::Child::Stream errors)
{
    testkit::Child::Options child;
    for (const std::string& entry : options.environment) {
        // Splits at the first equals sign, so A=b=c sets A to b=c; an entry without one, such as
        // A, sets A to an empty value.
        size_t equals = entry.find('=');
        child.environment.emplace_back(entry.substr(0, equals),
                                       equals == std::string::npos ? "" : entry.substr(equals + 1));
    }
    child.unset = options.unset;
    // The terminal wins when stdoutPath is set too.
    if (options.terminal) {
        child.out = testkit::Child::Stream::kTerminal;
    } else if (!options.stdoutPath.empty()) {
        child.out = testkit::Child::Stream::kFile;
        child.outFile = options.stdoutPath;
    } else {
        child.out = testkit::Child::Stream::kPipe;
    }
    child.err = errors;
    return child;
}

std::string WithoutCarriageReturns(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

} // namespace

ToolResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const ToolOptions& options, bigtime_t timeout)
{
    const bigtime_t deadline = system_time() + timeout;
    testkit::Child child(program, arguments, ChildOptions(options, testkit::Child::Stream::kPipe));
    testkit::Child::Collected collected = child.Collect(timeout);
    ToolResult result;
    // Reading and waiting share one deadline: output that ends after 3 of 20 seconds leaves 17 for
    // the exit. Output still open at the timeout leaves no wait at all.
    result.status = child.Wait(collected.ended ? std::max<bigtime_t>(deadline - system_time(), 0) : 0);
    result.out = options.terminal ? WithoutCarriageReturns(collected.out) : collected.out;
    result.err = collected.err;
    return result;
}

ToolResult RunTool(const std::vector<std::string>& arguments, const ToolOptions& options)
{
    return RunProgram(BinDir() + "/kivel", arguments, options);
}

ToolChild::ToolChild(const std::vector<std::string>& arguments, const ToolOptions& options, bool mergeErrors)
    : Child(BinDir() + "/kivel", arguments,
            ChildOptions(options, mergeErrors ? Stream::kMerged : Stream::kNull))
{
}

std::string ToolChild::ReadLine(bigtime_t timeout)
{
    return WithoutCarriageReturns(Child::ReadLine(timeout));
}

size_t LineCount(const std::string& text)
{
    // Text after the last newline is not counted: "a\nb" gives 1.
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

} // namespace kivel::test
