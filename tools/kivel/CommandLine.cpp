/*
 * Takes the tool from its arguments to its exit status. RunCommandLine first walks the words
 * itself, so that an unknown command or option can be answered with the nearest known names, and
 * hands the line to CLI11 only when the walk finds none. The parse runs the chosen command's
 * callback, which leaves its result in ExitStatus(). Each return of RunCommandLine passes through
 * FinishOutput, and usage errors share the two-line form of UsageError. NumberIn makes the checks
 * for numeric options, whose messages come back as parse errors.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "Commands.h"
#include "Completion.h"
#include "ExitCodes.h"
#include "Output.h"

namespace kivel::tool {

namespace {

// What the command line names before CLI11 parses it: the deepest command, and the first
// word that is no command or option of it, so that the message can name it and the nearest
// known one.
struct Walk {
    CLI::App* command = nullptr;
    // At most one of the two unknown words is set, because the walk stops at the first.
    std::string unknownCommand;
    // Holds the dashes but not an attached value: "--jsn" for "--jsn=1".
    std::string unknownOption;
};

std::vector<std::string> SubcommandNames(CLI::App* command)
{
    std::vector<std::string> names;
    // The empty filter asks CLI11 for all subcommands; without an argument it would return only
    // those already parsed, and nothing is parsed yet.
    for (CLI::App* sub : command->get_subcommands({})) {
        names.push_back(sub->get_name());
        for (const std::string& alias : sub->get_aliases())
            names.push_back(alias);
    }
    return names;
}

// Names are returned with their dashes, so that they compare with the word as it was typed.
// Options of the parent commands are not among them, although FindOption accepts those.
std::vector<std::string> OptionNames(CLI::App* command)
{
    std::vector<std::string> names;
    for (CLI::Option* option : command->get_options({})) {
        for (const std::string& name : option->get_lnames())
            names.push_back("--" + name);
        for (const std::string& name : option->get_snames())
            names.push_back("-" + name);
    }
    return names;
}

CLI::App* FindSubcommand(CLI::App* command, const std::string& word)
{
    for (CLI::App* sub : command->get_subcommands({})) {
        if (sub->check_name(word))
            return sub;
    }
    return nullptr;
}

// The option `name` as the command or one of the commands it is under knows it, or null.
CLI::Option* FindOption(CLI::App* command, const std::string& name)
{
    // Starts at the command itself, so its own option wins over one of the same name further up.
    for (CLI::App* at = command; at != nullptr; at = at->get_parent()) {
        if (CLI::Option* option = at->get_option_no_throw(name))
            return option;
    }
    return nullptr;
}

} // namespace

bool IsOptionWord(const std::string& word)
{
    // "-5" is a value, as CLI11 takes it: a negative number, not an option named 5.
    return word.size() > 1 && word[0] == '-' && !std::isdigit(static_cast<unsigned char>(word[1])) && word[1] != '.';
}

namespace {

// Follows the words as far as needed to find the command and to check names; missing or bad values
// are left to CLI11. The command it returns also names the culprit when the parse fails later.
Walk WalkCommands(CLI::App& app, const std::vector<std::string>& args)
{
    Walk walk;
    walk.command = &app;
    bool valueNext = false;
    for (const std::string& arg : args) {
        // The word after an option that takes a value is skipped unseen, so a value that happens
        // to look like an option or a command is not reported as unknown.
        if (valueNext) {
            valueNext = false;
            continue;
        }
        // What follows "--" is positional, so there are no more names to check.
        if (arg == "--")
            break;
        if (IsOptionWord(arg)) {
            bool isLong = arg.compare(0, 2, "--") == 0;
            // "--type=mime" gives the name --type and "-oout.png" gives -o, both with the value
            // attached. For a long option without '=' find returns npos and substr keeps the whole
            // word.
            std::string name = isLong ? arg.substr(0, arg.find('=')) : arg.substr(0, 2);
            bool attached = isLong ? arg.find('=') != std::string::npos : arg.size() > 2;
            CLI::Option* option = FindOption(walk.command, name);
            if (option == nullptr) {
                walk.unknownOption = name;
                return walk;
            }
            // A flag has type size 0 and takes no word. "--scale 100" has a size and nothing
            // attached, so 100 is skipped next.
            valueNext = !attached && option->get_type_size() != 0;
            continue;
        }
        if (walk.command->get_subcommands({}).empty())
            continue; // a positional argument of the command
        if (CLI::App* sub = FindSubcommand(walk.command, arg)) {
            walk.command = sub;
            continue;
        }
        walk.unknownCommand = arg;
        return walk;
    }
    return walk;
}

// "add, list, rm or show".
std::string Alternatives(std::vector<std::string> names)
{
    // Sorted so that the text does not depend on the order of registration; the vector is a copy,
    // so the caller's stays as it was.
    std::sort(names.begin(), names.end());
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            text += i + 1 == names.size() ? " or " : ", ";
        text += names[i];
    }
    return text;
}

int UsageError(const CLI::App* command, const std::string& message)
{
    std::string who = CommandPath(command);
    // The user's words go in as arguments and not as the format, so a percent sign in them prints
    // as it is.
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", who.c_str(), message.c_str(), who.c_str());
    return kExitUsage;
}

bool ParseNumber(const std::string& text, double* value)
{
    // strtod would leave `end` on the terminating zero of an empty text, which would pass for a
    // complete 0.
    if (text.empty())
        return false;
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    // Refuses inf and nan, and also a number such as 1e999 that overflows to infinity. `value` is
    // written even then, so it counts only when the function returns true.
    return *end == '\0' && std::isfinite(*value);
}

} // namespace

// Callbacks return nothing, so they write their status here. It stays 0 unless one does.
int& ExitStatus()
{
    static int status = 0;
    return status;
}

std::string CommandPath(const CLI::App* command)
{
    std::string path;
    // Climbs to the root and puts each name in front: "list", "service list", "kivel service
    // list".
    for (const CLI::App* at = command; at != nullptr; at = at->get_parent())
        path = at->get_name() + (path.empty() ? "" : " " + path);
    return path;
}

size_t EditDistance(std::string_view a, std::string_view b)
{
    // Optimal string alignment: three rows of the table are enough.
    std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    // Row 0: making j characters out of nothing takes j insertions. For an empty `a` this row is
    // the answer.
    for (size_t j = 0; j <= b.size(); ++j)
        previous[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // The cheapest of dropping a character of `a`, adding one of `b`, and keeping or
            // replacing one: "lst" to "list" costs one addition.
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            // Two neighbours swapped cost 1 and not 2, as in "lsit" for "list". This looks two
            // rows back, which is what `before` is kept for; i and j above 1 keep the indices in
            // range.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                current[j] = std::min(current[j], before[j - 2] + 1);
        }
        // After both swaps `before` holds row i-1, `previous` holds row i, and `current` is the
        // oldest row, free to be overwritten. That is why the result is read from `previous`.
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[b.size()];
}

std::vector<std::string> Nearest(std::string_view word, const std::vector<std::string>& candidates)
{
    std::vector<std::string> found;
    if (word.empty())
        return found;
    // An unfinished word is the likeliest slip: when candidates begin with it, they are the answer
    // and distances are not compared.
    for (const std::string& candidate : candidates) {
        if (candidate.size() > word.size() && candidate.compare(0, word.size(), word) == 0)
            found.push_back(candidate);
    }
    if (!found.empty())
        return found;
    // A third of the word may be wrong, and always one character, so that "rostr" finds
    // roster while "x" finds nothing in particular.
    const size_t allowed = std::max<size_t>(1, word.size() / 3);
    size_t best = allowed + 1;
    for (const std::string& candidate : candidates) {
        size_t distance = EditDistance(word, candidate);
        // A closer candidate drops those found before it, while equally close ones are kept side
        // by side in the order given.
        if (distance < best) {
            best = distance;
            found.clear();
        }
        if (distance == best)
            found.push_back(candidate);
    }
    return found;
}

std::string DidYouMean(const std::vector<std::string>& candidates)
{
    // With nothing to suggest the result is empty, and otherwise it brings its own leading space,
    // so callers append it without a test.
    if (candidates.empty())
        return "";
    std::string text;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (i > 0)
            text += i + 1 == candidates.size() ? " or " : ", ";
        text += candidates[i];
    }
    return " (did you mean " + text + "?)";
}

CLI::Validator NumberIn(double low, double high, std::string unit, bool whole)
{
    const std::string suffix = unit.empty() ? "" : " " + unit;
    std::string range;
    // An infinite bound leaves its half out of the text: 1 and 64 give "from 1 to 64", while 0 and
    // infinity with milliseconds give "at least 0 milliseconds".
    if (std::isfinite(low) && std::isfinite(high))
        range = fmt::format("from {} to {}{}", low, high, suffix);
    else if (std::isfinite(low))
        range = fmt::format("at least {}{}", low, suffix);
    else if (std::isfinite(high))
        range = fmt::format("at most {}{}", high, suffix);
    else
        range = "a number" + (unit.empty() ? "" : " of " + unit);
    // Captures by value because the validator is used long after NumberIn has returned. CLI11
    // takes an empty string as a pass and another as the error text.
    auto check = [low, high, range, whole](std::string& text) -> std::string {
        double value;
        if (!ParseNumber(text, &value))
            return "\"" + text + "\" is not a number";
        const size_t sign = text[0] == '-' || text[0] == '+' ? 1 : 0;
        // Only digits may follow the sign, so "1e3" and "5.0" are numbers but not whole ones.
        // ParseNumber has refused an empty text, so text[0] exists.
        if (whole && text.find_first_not_of("0123456789", sign) != std::string::npos)
            return "\"" + text + "\" is not a whole number";
        // Both bounds are allowed values: with 1 to 64, 64 passes and 100 is refused.
        if (value < low || value > high)
            return text + " is out of range: it must be " + range;
        return "";
    };
    return CLI::Validator(check, range, "NUMBER");
}

int RunCommandLine(CLI::App& app, int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Tested before the walk, because a line still being typed may end in a half-written word that
    // the walk would report as unknown.
    if (!args.empty() && args.front() == kCompleteCommand)
        return FinishOutput(Complete(app, std::vector<std::string>(args.begin() + 1, args.end())));

    Walk walk = WalkCommands(app, args);
    if (!walk.unknownCommand.empty()) {
        return FinishOutput(UsageError(walk.command, "unknown command \"" + walk.unknownCommand + "\""
                                                         + DidYouMean(Nearest(walk.unknownCommand,
                                                                              SubcommandNames(walk.command)))));
    }
    if (!walk.unknownOption.empty()) {
        return FinishOutput(UsageError(walk.command, "unknown option " + walk.unknownOption
                                                         + DidYouMean(Nearest(walk.unknownOption,
                                                                              OptionNames(walk.command)))));
    }
    try {
        // The command's work is done inside this call, through its callback, so by the last line
        // of this function it has run.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            // --help or --version: their text is output like any other.
            std::ostringstream out, err;
            // Gathered in strings and not sent straight to the C++ streams, so that Print and
            // FinishOutput notice a failed write of the help text too.
            app.exit(error, out, err);
            Print(out.str());
            std::fputs(err.str().c_str(), stderr);
            return FinishOutput(kExitOk);
        }
        std::string message = error.what();
        // CLI11's text does not say which commands exist, so it is replaced, using the command
        // where the walk ended. Other messages lose their capital only if the second letter is
        // small: "SIGNATURE|TEAM is required" keeps the argument's name intact.
        if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && message == "A subcommand is required")
            message = "a command is needed: " + Alternatives(SubcommandNames(walk.command));
        else if (message.size() > 1 && std::isupper(static_cast<unsigned char>(message[0]))
                 && std::islower(static_cast<unsigned char>(message[1])))
            message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0]))); // a sentence
        return FinishOutput(UsageError(walk.command, message));
    }
    return FinishOutput(ExitStatus());
}

} // namespace kivel::tool
