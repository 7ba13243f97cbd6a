// Running kivel's command line: the parse, and usage errors that name what was wrong (the
// unknown command with the nearest known one, the option value and the range it must be in),
// all with the exit status kExitUsage; and the checks on numbers that say their range.
#ifndef KIVEL_TOOLS_COMMAND_LINE_H
#define KIVEL_TOOLS_COMMAND_LINE_H

#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace kivel::tool {

// Parses `argv` with the subcommands registered on `app`, runs the chosen one and gives the
// exit status: the command's own, kExitUsage after a usage error, kExitIo when standard output
// could not be written. `kivel __complete WORDS...` is answered here too (Completion.h).
int RunCommandLine(CLI::App& app, int argc, char** argv);

// The number of single-character edits (insert, delete, replace, swap two neighbours) that
// turn `a` into `b`.
size_t EditDistance(std::string_view a, std::string_view b);

// The candidates nearest to `word`: those it is the beginning of, else those within a few
// edits of it (the fewer, the shorter the word), best first; empty when none is near.
std::vector<std::string> Nearest(std::string_view word, const std::vector<std::string>& candidates);

// " (did you mean X?)", " (did you mean X or Y?)", or "" for no candidates.
std::string DidYouMean(const std::vector<std::string>& candidates);

// A check for an option that takes a number: one that is no number, and one outside
// [low, high], are refused with a sentence that shows the range ("--scale: 100 is out of
// range: it must be from 1 to 64"). `unit` follows the bounds in the sentence ("seconds");
// either bound may be infinite, and then is not named. With `whole`, only whole numbers pass.
CLI::Validator NumberIn(double low, double high, std::string unit = "", bool whole = false);

// Whether a word of the command line is an option (and not a value such as -5).
bool IsOptionWord(const std::string& word);

// The command as the user typed it, for messages: "kivel service add".
std::string CommandPath(const CLI::App* command);

} // namespace kivel::tool

#endif
