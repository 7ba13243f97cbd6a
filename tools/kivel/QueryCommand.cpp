// kivel query: the entries of the boot volume (or of another directory tree) that a predicate
// selects, one path a line, in the order the query delivers them.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Commands.h"
#include "Entry.h"
#include "ExitCodes.h"
#include "Output.h"
#include "FindDirectory.h"
#include "Path.h"
#include "Query.h"
#include "Volume.h"
#include "VolumeRoster.h"

namespace kivel::tool {
namespace {

struct QueryOptions {
    std::string predicate;
    std::string volume;
    ListingOptions listing;
};

int Fail(int exitCode, const std::string& message)
{
    return Complain("kivel query", exitCode, message);
}

int Run(const QueryOptions& options)
{
    // The kit takes the boot volume from the environment, so another tree is one setting away.
    if (!options.volume.empty())
        ::setenv("KIVEL_BOOT_VOLUME", options.volume.c_str(), 1);
    BVolumeRoster roster;
    BVolume volume;
    if (status_t status = roster.GetBootVolume(&volume); status != B_OK) {
        BPath where;
        std::string place = find_directory(B_BEOS_BOOT_DIRECTORY, &where) == B_OK ? where.Path()
                                                                                  : "the boot volume";
        return Fail(kExitNoInput, "no volume at " + place + ": " + status_text(status));
    }
    BQuery query;
    query.SetVolume(&volume);
    if (query.SetPredicate(options.predicate.c_str()) != B_OK)
        return Fail(kExitUsage, "not a predicate: " + options.predicate + " (kivel query --help shows the syntax)");
    if (status_t status = query.Fetch(); status != B_OK)
        return Fail(ExitCodeFor(status), std::string("the query failed: ") + status_text(status));

    // A path a line for people and for xargs(1); an array of objects, as every listing, for
    // programs.
    Table table(std::vector<Column>{{"PATH", "path"}});
    BEntry entry;
    while (query.GetNextEntry(&entry) == B_OK) {
        BPath path;
        if (entry.GetPath(&path) != B_OK)
            continue;
        if (options.listing.json)
            table.AddRow({path.Path()});
        else
            Print(std::string(path.Path()) + "\n");
    }
    if (options.listing.json)
        table.Print(options.listing);
    return kExitOk;
}

} // namespace

void RegisterQueryCommand(CLI::App& app)
{
    // The parsed arguments live as long as the command line that fills them.
    static QueryOptions options;
    CLI::App* query = app.add_subcommand("query", "Print the paths of the entries that a predicate selects");
    query->add_option("PREDICATE", options.predicate,
                      "as (BEOS:TYPE==\"application/x-BMessageProtocol\")&&(name==\"DemoFactorial\")")
        ->required();
    query->add_option("--volume", options.volume,
                      "query this directory tree instead of the boot volume ($KIVEL_BOOT_VOLUME)");
    AddListingOptions(query, &options.listing, false);
    query->footer(
        "Predicates: comparisons ATTR OP VALUE joined by &&, || and !, with parentheses.\n"
        "OP is == != < <= > >=, or for strings *= (contains) ^= (begins with) $= (ends with).\n"
        "ATTR is an attribute name, or \"name\" for the entry's own name. VALUE is a quoted\n"
        "string (\\\" \\\\ \\n \\t \\xHH escapes; a trailing i ignores letter case) or a number.\n"
        "Strings compare byte for byte: * and ? are ordinary characters.");
    query->callback([] { ExitStatus() = Run(options); });
}

} // namespace kivel::tool
