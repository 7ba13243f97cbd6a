// kivel service: write, list, inspect and remove service description files on the boot volume.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <File.h>
#include <Messenger.h>
#include <FindDirectory.h>
#include <Path.h>
#include <Roster.h>
#include <TypeConstants.h>
#include <fmt/format.h>

#include "CommandLine.h"
#include "Commands.h"
#include "ExitCodes.h"
#include "FourCC.h"
#include "NodeNames.h"
#include "Output.h"
#include "RelayProtocol.h"
#include "ServiceFiles.h"

namespace kivel::tool {

namespace {

// What the lookup takes at most; longer values it refuses, so they are refused here first.
constexpr size_t kMaxNodeLength = 63;
// The lookup's limit in bytes, without the terminating zero. It is below the 255 bytes ReadString
// takes at most, so a signature written by Add is read back whole.
constexpr size_t kMaxSignatureLength = 239;
constexpr size_t kMaxTypeIdLength = 7;

// Puts the command's name before the message and hands back an exit code, so that a caller can
// report a failure and leave in one return statement.
int Fail(int exitCode, const std::string& message)
{
    return Complain("kivel service", exitCode, message);
}

// The request code a type identifier gives, as the lookup builds it.
uint32 RequestCode(const std::string& tid)
{
    uint32 code = 0;
    // Exactly four bytes go in, the first one highest. A shorter identifier is filled up with zero
    // bytes, so "AB" gives 0x41420000, and characters after the fourth do not count. The cast to
    // unsigned char keeps a byte above 0x7F from being sign-extended over the bytes already
    // placed.
    for (size_t i = 0; i < 4; ++i)
        code = (code << 8) | (i < tid.size() ? static_cast<unsigned char>(tid[i]) : 0);
    return code;
}

// One instance serves all the subcommands; the command line fills in the fields of the one that
// runs, and the others keep their defaults.
struct Options {
    std::string group;
    std::string service;
    std::string node;
    std::string signature;
    std::string tid;
    std::string dir;
    bool force = false;
    ListingOptions listing;
};

// The length of a value the lookup bounds, checked with a sentence that gives the bound.
std::string LengthProblem(const char* option, const std::string& value, size_t low, size_t high)
{
    // Both bounds are inclusive, and an empty result means there is no problem. The size is
    // counted in bytes, so a UTF-8 character outside ASCII counts more than once.
    if (value.size() >= low && value.size() <= high)
        return "";
    // A lower bound of 0 cannot be missed, so only the upper one is worth naming. An empty --tid,
    // with bounds 1 and 7, gets the sentence with both.
    if (low == 0)
        return fmt::format("{} is {} characters long: it may have at most {}", option, value.size(), high);
    return fmt::format("{} is {} characters long: it must have from {} to {}", option, value.size(), low, high);
}

// A node the daemon would refuse in every request is refused when the file is written, with
// the daemon's own reason, rather than at the first call.
std::string NodeProblem(const std::string& node)
{
    // The parsed names and the flag are thrown away: only the verdict and the reason count here,
    // and the node text is stored as it was given.
    std::vector<std::string> nodes;
    bool any = false;
    std::string problem;
    if (relay::ParseNodeList(node, &nodes, &any, &problem))
        return "";
    return "--node " + relay::QuotedNodeName(node) + ": " + problem;
}

// Checks every value before it touches the disk, then makes the folder, the file and its
// attributes in that order. The description lies wholly in the attributes; no data is written into
// the file itself.
int Add(const Options& o)
{
    // The checks all run while the list is built, and the first one in this order with something
    // to say is reported. The signature may be empty, the type identifier may not.
    for (const std::string& problem : {LengthProblem("--node", o.node, 0, kMaxNodeLength), NodeProblem(o.node),
                                       LengthProblem("--signature", o.signature, 0, kMaxSignatureLength),
                                       LengthProblem("--tid", o.tid, 1, kMaxTypeIdLength)}) {
        if (!problem.empty())
            return Fail(kExitUsage, problem);
    }
    // Both names become one path component each. A slash, "." or ".." would put the file somewhere
    // other than DIR/GROUP/SERVICE, and a name starting with a slash would even replace the
    // directory when the path is joined.
    for (const std::string* name : {&o.group, &o.service}) {
        if (name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..")
            return Fail(kExitUsage, "\"" + *name + "\" is not a plain file name");
    }
    std::string dir = o.dir;
    if (dir.empty()) {
        BPath root;
        // The last argument has the directory made if it is not there yet. BootVolumeText passes
        // false for the same lookup, because it only reports.
        if (status_t status = find_directory(B_BEOS_BOOT_DIRECTORY, &root, true); status != B_OK)
            return Fail(kExitCantCreate, std::string("cannot make the boot volume: ") + status_text(status));
        dir = std::string(root.Path()) + "/services";
    }
    std::filesystem::path folder = std::filesystem::path(dir) / o.group;
    std::error_code error;
    // A folder that exists already is no error here, so further services can join a group. Taking
    // the error code keeps a failure from being thrown as an exception.
    std::filesystem::create_directories(folder, error);
    if (error)
        return Fail(kExitCantCreate, "cannot create " + folder.string() + ": " + error.message());
    std::string path = (folder / o.service).string();
    // Without --force an existing file stays as it is: it may be another service's description
    // that only shares the name.
    uint32 mode = B_WRITE_ONLY | B_CREATE_FILE | (o.force ? B_ERASE_FILE : B_FAIL_IF_EXISTS);
    BFile file(path.c_str(), mode);
    // The constructor reports through InitCheck. This status comes from B_FAIL_IF_EXISTS, so it
    // gets a message of its own that names the way out.
    if (file.InitCheck() == B_FILE_EXISTS)
        return Fail(kExitCantCreate, path + " exists already (--force replaces it)");
    if (file.InitCheck() != B_OK)
        return Fail(kExitCantCreate, "cannot create " + path + ": " + status_text(file.InitCheck()));
    // Strings with their terminating zeros, as the lookup expects them.
    struct Attr {
        // The value is a reference, so the strings must outlive the loop. That is why the type
        // constant gets a named std::string below.
        const char* name;
        type_code type;
        const std::string& value;
    };
    const std::string type = kServiceFileType;
    for (const Attr& attr : {Attr{"BEOS:TYPE", B_MIME_STRING_TYPE, type}, Attr{"META:snode", B_STRING_TYPE, o.node},
                             Attr{"META:ssig", B_STRING_TYPE, o.signature}, Attr{"META:tid", B_STRING_TYPE, o.tid}}) {
        // The extra byte is the terminating zero: "FACT" is written as 5 bytes. An empty signature
        // is thus still one byte long, and ReadString gives it back as an empty string rather than
        // as unreadable.
        ssize_t written = file.WriteAttr(attr.name, attr.type, 0, attr.value.c_str(), attr.value.size() + 1);
        // A negative result is the error code itself, which is why it can be cast to status_t for
        // its text.
        if (written < 0)
            return Fail(kExitIo, std::string("cannot write ") + attr.name + " of " + path + ": "
                                     + status_text(static_cast<status_t>(written)));
    }
    Print(path + "\n");
    return kExitOk;
}

int QueryFailed(status_t status)
{
    // A status that maps only to the general software code is reported as missing input instead; a
    // more telling code is kept as it is.
    return Fail(ExitCodeFor(status) == kExitSoftware ? kExitNoInput : ExitCodeFor(status),
                "cannot query the boot volume " + BootVolumeText() + ": " + status_text(status));
}

// Keeps an attribute that cannot be read apart from one that is empty: the first shows a marker,
// or null in JSON, the second an empty string.
Cell Attribute(const std::optional<std::string>& value)
{
    return value ? Cell(*value) : Cell::WithJson("<unreadable>", "null");
}

// Finding no description files is not an error here, unlike in Show and Remove: the table then
// just has no rows.
int List(const Options& o)
{
    std::vector<ServiceFile> files;
    if (status_t status = FindServiceFiles(nullptr, &files); status != B_OK)
        return QueryFailed(status);
    Table table({{"GROUP", "group"},
                 {"SERVICE", "service"},
                 {"NODE", "node"},
                 {"SIGNATURE", "signature"},
                 {"TID", "tid"},
                 {"PATH", "path"}});
    for (const ServiceFile& file : files)
        table.AddRow({file.group, file.service, Attribute(file.node), Attribute(file.signature), Attribute(file.tid),
                      file.path});
    table.Print(o.listing);
    return kExitOk;
}

// The description files of SERVICE in GROUP, as the lookup would find them, first first.
int Matching(const Options& o, std::vector<ServiceFile>* matching)
{
    std::vector<ServiceFile> files;
    if (status_t status = FindServiceFiles(o.service.c_str(), &files); status != B_OK)
        return QueryFailed(status);
    // The query can narrow by file name only, while the group is the name of the folder, so it is
    // compared here. For the service "inbox", mail/inbox and news/inbox both come back and one of
    // them is kept. The query's order is preserved.
    for (ServiceFile& file : files) {
        if (file.group == o.group)
            matching->push_back(std::move(file));
    }
    // Success therefore promises at least one element, which Show relies on when it takes the
    // front one.
    if (matching->empty())
        return Fail(kExitNoInput, "no service " + o.service + " in group " + o.group + " on " + BootVolumeText());
    return kExitOk;
}

int Show(const Options& o)
{
    std::vector<ServiceFile> files;
    if (int status = Matching(o, &files); status != kExitOk)
        return status;
    // Only the first match is shown; Remove, in contrast, works on the whole list.
    const ServiceFile& file = files.front();
    const std::string unreadable = "<unreadable>";
    // An unreadable identifier gives the code 0 here, but that 0 is not shown: both forms of
    // output test file.tid first.
    const uint32 code = RequestCode(file.tid.value_or(""));
    // Asked for as OpenService asks for it: a daemon that starts on demand is started, so that
    // "running" says whether the service could be opened now.
    status_t found = B_ERROR;
    // The -1 leaves open which team answers. The daemon counts as running only if the messenger is
    // valid and the constructor also reported B_OK; found starts as an error so that it cannot
    // pass by default.
    const bool daemon = BMessenger(relay::kDaemonSignature, -1, &found).IsValid() && found == B_OK;
    if (o.listing.json) {
        JsonWriter json;
        json.BeginObject().Member("path", file.path).Member("group", file.group).Member("service", file.service);
        // Each value points to an optional: *value tells whether the attribute could be read,
        // **value is its text. The key is written in either case, so readers of the JSON find the
        // same members.
        for (auto [key, value] : {std::pair{"node", &file.node}, {"signature", &file.signature}, {"tid", &file.tid}}) {
            json.Key(key);
            if (*value)
                json.String(**value);
            else
                json.Null();
        }
        json.Key("request");
        if (file.tid)
            json.String(platform::FourCCText(code, platform::FourCCForm::kBare));
        else
            json.Null();
        // The same code as a number: the identifier "FACT" gives 0x46414354, which is 1178682196.
        json.Key("request_code");
        if (file.tid)
            json.Int(code);
        else
            json.Null();
        json.BoolMember("relay_daemon_running", daemon).EndObject();
        Print(json.Text() + "\n");
        return kExitOk;
    }
    Print(fmt::format("file:         {}\n", file.path));
    Print(fmt::format("node:         {}\n", file.node.value_or(unreadable)));
    Print(fmt::format("signature:    {}\n", file.signature.value_or(unreadable)));
    Print(fmt::format("type id:      {}\n", file.tid.value_or(unreadable)));
    Print(fmt::format("request code: {}\n",
                      file.tid ? platform::FourCCText(code, platform::FourCCForm::kQuotedAndHex) : unreadable));
    Print(fmt::format("relay daemon: {}\n", daemon ? "running" : "not running (start kiveld)"));
    return kExitOk;
}

// Stops at the first file that cannot be removed. The paths printed until then are the ones
// already gone, so running it again goes on with the rest.
int Remove(const Options& o)
{
    std::vector<ServiceFile> files;
    if (int status = Matching(o, &files); status != kExitOk)
        return status;
    // Every one of them: a second description left behind would be found in the first one's
    // place.
    for (const ServiceFile& file : files) {
        // Missing permission gets an exit code of its own; other reasons count as an input or
        // output error.
        if (::unlink(file.path.c_str()) != 0)
            return Fail(errno == EACCES || errno == EPERM ? kExitNoPermission : kExitIo,
                        "cannot remove " + file.path + ": " + std::strerror(errno));
        Print(file.path + "\n");
    }
    return kExitOk;
}

} // namespace

void RegisterServiceCommand(CLI::App& app)
{
    // The command line keeps references to these fields, and the callbacks run after this function
    // has returned, so the options must be static. That also lets the lambdas use them without a
    // capture.
    static Options options;
    CLI::App* service = app.add_subcommand("service", "Write, list, inspect and remove service description files");
    // Exactly one subcommand has to be given, so the fields they share are filled for one of them
    // at a time.
    service->require_subcommand(1);

    CLI::App* add = service->add_subcommand("add", "Write a service description file in DIR/GROUP/SERVICE");
    add->add_option("GROUP", options.group, "The service group (the folder's name)")->required();
    add->add_option("SERVICE", options.service, "The service name (the file's name)")->required();
    add->add_option("--node", options.node,
                    "The node that runs the server (\"localhost\" is this one), \"*\" for any node that runs it, "
                    "or nodes in order of preference (\"b,c,d\")")
        ->required();
    add->add_option("--signature", options.signature, "The server's application signature")->required();
    add->add_option("--tid", options.tid, "The type identifier: its first four characters are the request code")->required();
    // The other subcommands query the boot volume alone: a file put on another volume with this
    // option does not appear in them, while one in any folder of the boot volume can.
    add->add_option("--dir", options.dir, "Where the group's folder goes (default: the boot volume's services/)");
    add->add_flag("--force", options.force, "Replace a description file that is there already");
    // A callback returns nothing, so the exit code travels through ExitStatus().
    add->callback([] { ExitStatus() = Add(options); });

    CLI::App* list = service->add_subcommand("list", "Every service description file on the boot volume");
    AddListingOptions(list, &options.listing);
    list->callback([] { ExitStatus() = List(options); });

    CLI::App* show = service->add_subcommand("show", "What OpenService would find for GROUP and SERVICE");
    show->add_option("GROUP", options.group, "The service group")->required();
    show->add_option("SERVICE", options.service, "The service name")->required();
    AddListingOptions(show, &options.listing, false);
    show->callback([] { ExitStatus() = Show(options); });

    CLI::App* rm
        = service->add_subcommand("rm", "Remove the description files of SERVICE in GROUP from the boot volume");
    rm->add_option("GROUP", options.group, "The service group")->required();
    rm->add_option("SERVICE", options.service, "The service name")->required();
    rm->callback([] { ExitStatus() = Remove(options); });
}

} // namespace kivel::tool
