/*
 * Answers one completion request by walking the command line as typed and printing the candidates
 * for its last word. Find follows the words ahead of the last through the command tree, tracking
 * the subcommand, its positional arguments and an option still waiting for a value. From that
 * state it picks a source by option name, by positional name, or from the tree itself. The sources
 * return their full lists, and Complete alone sorts them, drops repeats and keeps those that begin
 * with the current word. A source that cannot be read gives an empty list, not an error.
 */
#include "Completion.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <strings.h>

#include <Node.h>
#include <Resources.h>
#include <Roster.h>

#include "CommandLine.h"
#include "ExitCodes.h"
#include "Output.h"
#include "FourCC.h"
#include "NodeNames.h"
#include "RelayProtocol.h"
#include "ServiceFiles.h"
#include "StatsQuery.h"

namespace kivel::tool {

namespace {

// kNone and kWords both print "words" as the first line; kNone has no candidates to follow it.
enum class Kind { kNone, kWords, kFiles, kDirs };

// `words` is filled for kWords only; for files and directories the shell finds the names itself.
struct Completion {
    Kind kind = Kind::kNone;
    std::vector<std::string> words;
};

// What the user typed as a path, as the program will see it once the shell is done with it:
// without the quotes around it, and with ~/ for the home directory.
std::string Unquoted(std::string word)
{
    // The size test keeps a lone quote character from counting as both ends. A quote that is still
    // open is left in place, because front and back then differ.
    if (word.size() >= 2 && (word.front() == '\'' || word.front() == '"') && word.back() == word.front())
        word = word.substr(1, word.size() - 2);
    // substr(1) keeps the slash, so with HOME=/boot/home the word ~/a becomes /boot/home/a.
    // Without HOME the word stays as typed.
    if (word.rfind("~/", 0) == 0) {
        if (const char* home = std::getenv("HOME"))
            word = home + word.substr(1);
    }
    return word;
}

// The set names a signature once when several running applications share it. Team numbers are
// collected beside it and appended only with `withTeams`. If the roster cannot be read, the list
// is empty.
std::vector<std::string> Signatures(bool withTeams)
{
    std::set<std::string> signatures;
    std::vector<std::string> teams;
    std::vector<app_info> apps;
    if (be_roster->GetAppList(&apps) == B_OK) {
        for (const app_info& app : apps) {
            signatures.insert(app.signature);
            teams.push_back(std::to_string(app.team));
        }
    }
    std::vector<std::string> words(signatures.begin(), signatures.end());
    if (withTeams)
        words.insert(words.end(), teams.begin(), teams.end());
    return words;
}

// The files are looked up afresh on each call; nothing is kept between the functions below.
std::vector<ServiceFile> Services()
{
    std::vector<ServiceFile> files;
    FindServiceFiles(nullptr, &files);
    return files;
}

// Many files may carry the same group, so the set reduces them to one name each.
std::vector<std::string> Groups()
{
    std::set<std::string> groups;
    for (const ServiceFile& file : Services())
        groups.insert(file.group);
    return {groups.begin(), groups.end()};
}

// The group must match exactly, case included; an unknown group gives no candidates.
std::vector<std::string> ServicesIn(const std::string& group)
{
    std::set<std::string> services;
    for (const ServiceFile& file : Services()) {
        if (file.group == group)
            services.insert(file.service);
    }
    return {services.begin(), services.end()};
}

// The nodes the description files name: each of a list's, none for "*" (no node of its own).
std::vector<std::string> Nodes()
{
    // "localhost" is offered even when no description file names a node.
    std::set<std::string> nodes{"localhost"};
    for (const ServiceFile& file : Services()) {
        std::vector<std::string> named;
        bool any = false;
        if (file.node && relay::ParseNodeList(*file.node, &named, &any))
            nodes.insert(named.begin(), named.end());
    }
    return {nodes.begin(), nodes.end()};
}

// The codes of the requests the relay daemon has seen `target` (SIGNATURE[@NODE]) answer and
// understand, as `call` reads them back; none when the daemon does not run or keeps no count.
std::vector<std::string> AnsweredCodes(const std::string& target)
{
    // Without an '@', `at` is npos, so substr takes the whole word as the signature and the node
    // stays empty.
    size_t at = target.rfind('@');
    std::string signature = target.substr(0, at);
    std::string node = at == std::string::npos ? std::string() : target.substr(at + 1);
    // The local alias is treated as no node given; the loop below then compares rows with the
    // daemon's own name from the report.
    if (node == relay::kLocalNodeAlias)
        node.clear();
    StatsReport report;
    // The reason for a failure is dropped, since the shell reads what is printed here as
    // candidates.
    std::string problem;
    // A shell waits for this: the daemon answers at once or not at all.
    if (signature.empty() || !AskStats("", LiteralGlob(signature), 1000000, &report, &problem))
        return {};
    std::vector<std::string> codes;
    for (const StatsRow& row : report.rows) {
        // A row counts only if at least one answer was understood: 5 answers with 5 not understood
        // is skipped, 5 with 4 is kept. Node names compare without regard to case.
        const std::string& wanted = node.empty() ? report.daemon : node;
        if (row.overflow || row.answers <= row.notUnderstood || strcasecmp(row.node.c_str(), wanted.c_str()) != 0)
            continue;
        // Bare when that is one shell word as it is; else the number.
        std::string text = platform::FourCCText(row.code, platform::FourCCForm::kBare);
        bool plain = std::all_of(text.begin(), text.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '+';
        });
        codes.push_back(plain ? text : platform::FourCCText(row.code, platform::FourCCForm::kHex));
    }
    return codes;
}

// GetNextAttrName moves the node's own cursor forward, so the loop ends at the first call that
// does not give a name. A path that cannot be opened fails InitCheck and yields an empty list.
std::vector<std::string> AttributesOf(const std::string& path)
{
    std::vector<std::string> names;
    BNode node(Unquoted(path).c_str());
    char name[B_ATTR_NAME_LENGTH];
    while (node.InitCheck() == B_OK && node.GetNextAttrName(name) == B_OK)
        names.push_back(name);
    return names;
}

// Resources are walked by index until GetResourceInfo reports no more. Those with an empty name
// are left out, as there would be nothing to type for them.
std::vector<std::string> ResourcesOf(const std::string& path)
{
    std::vector<std::string> names;
    BResources resources;
    if (resources.SetTo(Unquoted(path).c_str()) != B_OK)
        return names;
    type_code type;
    int32 id;
    const char* name;
    size_t size;
    for (int32 i = 0; resources.GetResourceInfo(i, &type, &id, &name, &size); ++i) {
        if (*name != '\0')
            names.push_back(name);
    }
    return names;
}

Completion Words(std::vector<std::string> words)
{
    return {Kind::kWords, std::move(words)};
}

// The values of option `name`.
Completion OptionValues(const std::string& name)
{
    // Names are compared with their dashes, in the form Find cuts them from the word. An option
    // that takes a value but is not listed here gets no candidates.
    if (name == "--wait" || name == "--signature")
        return Words(Signatures(false));
    if (name == "--node")
        return Words(Nodes());
    if (name == "--output" || name == "-o" || name == "--capture" || name == "--read")
        return {Kind::kFiles, {}};
    if (name == "--dir" || name == "--volume")
        return {Kind::kDirs, {}};
    if (name == "--type")
        return Words({"string", "mime", "int32", "int64", "double", "bool", "raw"});
    return {};
}

// The values of the positional argument `name` of `command`; `before` holds the positional
// arguments given ahead of it.
Completion PositionalValues(const CLI::App* command, const std::string& name, const std::vector<std::string>& before,
                            const std::string& current)
{
    // The choice rests on the placeholder names the commands gave their positionals at
    // registration, so renaming one there silently ends its completion until it is renamed here
    // too.
    if (name == "FILE")
        return {Kind::kFiles, {}};
    if (name == "GROUP")
        return Words(Groups());
    // The group is the word directly ahead of the service.
    if (name == "SERVICE" && !before.empty())
        return Words(ServicesIn(Unquoted(before.back())));
    if (name == "SIGNATURE|TEAM")
        return Words(Signatures(true));
    if (name == "SIGNATURE[@NODE]") {
        // Once an '@' is typed, the nodes are completed. Each candidate repeats the text before
        // it, because Complete compares whole words: "sig@lo" must yield "sig@localhost".
        size_t at = current.rfind('@');
        if (at == std::string::npos)
            return Words(Signatures(false));
        std::vector<std::string> targets;
        for (const std::string& node : Nodes())
            targets.push_back(current.substr(0, at + 1) + node);
        return Words(targets);
    }
    if (name == "CODE" && !before.empty() && command->get_name() == "call")
        return Words(AnsweredCodes(Unquoted(before.back())));
    // NAME has a meaning only under `attr` or `res`, so the parent command decides. The file is
    // the first positional, not the last, which stays right when several names follow it.
    if (name == "NAME" && !before.empty() && command->get_parent() != nullptr) {
        if (command->get_parent()->get_name() == "attr")
            return Words(AttributesOf(before.front()));
        if (command->get_parent()->get_name() == "res")
            return Words(ResourcesOf(before.front()));
    }
    return {};
}

// The empty filter selects all options of the command. Only long names are gathered, so a
// positional without one adds nothing, and a short name such as -o is never offered.
Completion Options(CLI::App* command)
{
    std::vector<std::string> names;
    for (CLI::Option* option : command->get_options({})) {
        for (const std::string& name : option->get_lnames())
            names.push_back("--" + name);
    }
    return Words(names);
}

// The {} argument matters: with a filter, even an empty one, CLI11 lists the registered
// subcommands, while the call without arguments lists those already parsed, and nothing has been
// parsed here.
Completion Subcommands(CLI::App* command)
{
    std::vector<std::string> names;
    for (CLI::App* sub : command->get_subcommands({}))
        names.push_back(sub->get_name());
    return Words(names);
}

// `words` must not be empty, as the last one is read without a check; Complete sees to that. The
// walk only looks names up in the tree, so no command runs and no option check fires.
Completion Find(CLI::App& app, const std::vector<std::string>& words)
{
    CLI::App* command = &app;
    std::vector<std::string> positionals;
    std::string valueOf; // the option whose value the next word is
    bool optionsEnded = false;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        const std::string& word = words[i];
        // The word after an option that needs a value is that value whatever it looks like, even
        // "--" or -5, so this test comes before the others.
        if (!valueOf.empty()) {
            valueOf.clear();
            continue;
        }
        if (!optionsEnded && word == "--") {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && IsOptionWord(word)) {
            bool isLong = word.compare(0, 2, "--") == 0;
            // A value may be part of the word: --type=int32 has one after '=', and -ofile has one
            // because it is longer than two characters. The name is then --type or -o.
            bool attached = isLong ? word.find('=') != std::string::npos : word.size() > 2;
            std::string name = isLong ? word.substr(0, word.find('=')) : word.substr(0, 2);
            CLI::Option* option = command->get_option_no_throw(name);
            // A type size of 0 marks a flag, which takes no value. An unknown option is also
            // assumed to take none, so the next word is read normally.
            if (option != nullptr && option->get_type_size() != 0 && !attached)
                valueOf = name;
            continue;
        }
        CLI::App* sub = nullptr;
        for (CLI::App* candidate : command->get_subcommands({})) {
            if (candidate->check_name(word))
                sub = candidate;
        }
        // A subcommand is recognised only ahead of the first positional; later, the same word is
        // an ordinary argument. From here on options are looked up on the new command.
        if (sub != nullptr && positionals.empty()) {
            command = sub;
            continue;
        }
        positionals.push_back(word);
    }

    const std::string& current = words.back();
    // A pending option goes first: its value may begin with a dash and must not be completed as an
    // option.
    if (!valueOf.empty())
        return OptionValues(valueOf);
    if (!optionsEnded && current.compare(0, 2, "--") == 0 && current.find('=') != std::string::npos) {
        // --option=value: the values, each after the option as it was typed.
        std::string name = current.substr(0, current.find('='));
        Completion values = OptionValues(name);
        for (std::string& value : values.words)
            value = name + "=" + value;
        return values;
    }
    // A lone "-" is tested separately so that it lists the options as well.
    if (!optionsEnded && (current == "-" || IsOptionWord(current)))
        return Options(command);
    // A command that has subcommands offers those and never reaches its own positionals.
    if (!command->get_subcommands({}).empty())
        return Subcommands(command);
    // Options that can also be given with dashes are left out, so the slots line up with the words
    // counted in `positionals`.
    std::vector<CLI::Option*> slots = command->get_options([](const CLI::Option* option) {
        return option->get_positional() && !option->nonpositional();
    });
    if (slots.empty())
        return {};
    // The number of positionals already given is the index of the one being typed: after one of
    // them, slot 1.
    size_t index = positionals.size();
    if (index >= slots.size()) {
        // Past the last one, only a list (as call's FIELDS) takes more.
        if (slots.back()->get_items_expected_max() <= 1)
            return {};
        // Further words belong to the list in the last slot: with 3 slots and 5 words given, the
        // index is 2.
        index = slots.size() - 1;
    }
    return PositionalValues(command, slots[index]->get_name(true), positionals, current);
}

} // namespace

// The first line is printed even when no candidate follows, and the status is kExitOk then too.
int Complete(CLI::App& app, const std::vector<std::string>& words)
{
    if (words.empty())
        return kExitUsage;
    Completion completion = Find(app, words);
    const std::string& current = words.back();
    switch (completion.kind) {
    case Kind::kNone:
        Print("words\n");
        break;
    case Kind::kFiles:
        Print("files\n");
        break;
    case Kind::kDirs:
        Print("dirs\n");
        break;
    case Kind::kWords: {
        Print("words\n");
        // std::unique removes only neighbouring repeats, so the sort has to come first.
        std::sort(completion.words.begin(), completion.words.end());
        completion.words.erase(std::unique(completion.words.begin(), completion.words.end()), completion.words.end());
        for (const std::string& word : completion.words) {
            // The comparison is case-sensitive. An empty current word compares equal to the empty
            // beginning of each candidate, so all are printed.
            if (word.compare(0, current.size(), current) == 0)
                Print(word + "\n");
        }
        break;
    }
    }
    return kExitOk;
}

} // namespace kivel::tool
