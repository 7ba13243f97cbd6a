// kivel service: write, list and inspect service description files on the boot volume.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <Entry.h>
#include <File.h>
#include <FindDirectory.h>
#include <Path.h>
#include <Query.h>
#include <Roster.h>
#include <TypeConstants.h>
#include <Volume.h>
#include <VolumeRoster.h>

#include "Commands.h"
#include "FourCC.h"

namespace kivel::tool {

namespace {

// Add writes this type and ServiceFiles queries for it, so both must use the same text or added
// files would not be found by list and show.
constexpr const char* kServiceFileType = "application/x-BMessageProtocol";
constexpr const char* kRelayDaemonSignature = "application/x-vnd.hdw-KIVEL";

// What the lookup takes at most; longer values it refuses, so they are refused here first.
constexpr size_t kMaxNodeLength = 63;
// The limits count bytes without the terminating zero. Even the longest signature fits the buffer
// of ReadString, which takes 255 bytes.
constexpr size_t kMaxSignatureLength = 239;
constexpr size_t kMaxTypeIdLength = 7;

// Returns 1 for the caller to pass on as the exit status.
int Fail(const std::string& message)
{
    std::fprintf(stderr, "kivel service: %s\n", message.c_str());
    return 1;
}

// Where the boot volume is, as the kit finds it, for the messages; made first with `create`.
status_t BootVolumePath(std::string* path, bool create = false)
{
    BPath root;
    // On failure *path is left untouched, so callers must look at the status first.
    if (status_t status = find_directory(B_BEOS_BOOT_DIRECTORY, &root, create); status != B_OK)
        return status;
    *path = root.Path();
    return B_OK;
}

// The boot volume's path for a message, or why it has none.
std::string BootVolumeText()
{
    // Does not create anything, and turns a failure into text in parentheses, so the result can go
    // straight into an error message.
    std::string path;
    status_t status = BootVolumePath(&path);
    return status == B_OK ? path : std::string("(") + status_text(status) + ")";
}

// Returns text in every case: a failed read gives the status in angle brackets, so one unreadable
// attribute shows up in its column instead of ending the output.
std::string ReadString(BNode& node, const char* name)
{
    char buffer[256] = {};
    ssize_t read = node.ReadAttr(name, B_STRING_TYPE, 0, buffer, sizeof buffer - 1);
    if (read < 0)
        return std::string("<") + status_text(static_cast<status_t>(read)) + ">";
    // The stored value normally includes its terminating zero, which must not become part of the
    // string. The length is bounded by the bytes read, so a value stored without a zero works too.
    return std::string(buffer, strnlen(buffer, static_cast<size_t>(read)));
}

// The request code a type identifier gives, as the lookup builds it.
uint32 RequestCode(const std::string& tid)
{
    // Packs the first four characters with the first one highest, and fills up with zeros: "DEMO"
    // gives 0x44454d4f and "ab" gives 0x61620000. Characters after the fourth have no effect. The
    // cast to unsigned char keeps a byte above 0x7f from spreading ones into the higher bits.
    uint32 code = 0;
    for (size_t i = 0; i < 4; ++i)
        code = (code << 8) | (i < tid.size() ? static_cast<unsigned char>(tid[i]) : 0);
    return code;
}

// Shared by the subcommands: Add reads all of it, Show only the group and the service, and List
// none.
struct Options {
    std::string group;
    std::string service;
    std::string node;
    std::string signature;
    std::string tid;
    std::string dir;
};

// Checks every argument before touching the disk, so a refused one leaves no folder or file
// behind. The description is held in the file's attributes; no contents are written.
int Add(const Options& o)
{
    if (o.node.size() > kMaxNodeLength)
        return Fail("the node is longer than " + std::to_string(kMaxNodeLength) + " characters");
    if (o.signature.size() > kMaxSignatureLength)
        return Fail("the signature is longer than " + std::to_string(kMaxSignatureLength) + " characters");
    if (o.tid.empty() || o.tid.size() > kMaxTypeIdLength)
        return Fail("the type identifier must have 1 to " + std::to_string(kMaxTypeIdLength) + " characters");
    // Both names become single path components, so a slash or a dot name would put the file
    // somewhere other than DIR/GROUP/SERVICE. Joining an absolute name would even discard the
    // directory before it.
    for (const std::string* name : {&o.group, &o.service}) {
        if (name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..")
            return Fail("'" + *name + "' is not a plain file name");
    }
    // A directory given by the user is taken as it is, and the boot volume is then neither looked
    // up nor created.
    std::string dir = o.dir;
    if (dir.empty()) {
        std::string root;
        if (status_t status = BootVolumePath(&root, true); status != B_OK)
            return Fail("cannot make the boot volume: " + std::string(status_text(status)));
        dir = root + "/services";
    }
    std::filesystem::path folder = std::filesystem::path(dir) / o.group;
    // With an error code passed in, create_directories reports through it instead of throwing. A
    // folder that already exists is not an error.
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return Fail("cannot create " + folder.string() + ": " + error.message());
    std::string path = (folder / o.service).string();
    // An existing file is opened rather than refused, so adding the same service again writes its
    // attributes anew.
    BFile file(path.c_str(), B_WRITE_ONLY | B_CREATE_FILE);
    if (file.InitCheck() != B_OK)
        return Fail("cannot create " + path + ": " + status_text(file.InitCheck()));
    // Strings with their terminating zeros, as the lookup expects them.
    struct Attr {
        const char* name;
        type_code type;
        const std::string& value;
    };
    // Attr holds references, so the constant needs a named string that outlives the loop.
    const std::string type = kServiceFileType;
    for (const Attr& attr : {Attr{"BEOS:TYPE", B_MIME_STRING_TYPE, type}, Attr{"META:snode", B_STRING_TYPE, o.node},
                             Attr{"META:ssig", B_STRING_TYPE, o.signature}, Attr{"META:tid", B_STRING_TYPE, o.tid}}) {
        // The extra byte is the terminating zero: a four-character type identifier is written as
        // five bytes.
        ssize_t written = file.WriteAttr(attr.name, attr.type, 0, attr.value.c_str(), attr.value.size() + 1);
        if (written < 0)
            return Fail(std::string("cannot write ") + attr.name + " of " + path + ": "
                        + status_text(static_cast<status_t>(written)));
    }
    // The path goes to standard output on its own, so a script can pick it up; errors go to
    // standard error.
    std::printf("%s\n", path.c_str());
    return 0;
}

// Every description file on the boot volume, in the order a query delivers them.
status_t ServiceFiles(const char* name, std::vector<std::string>* paths)
{
    BVolumeRoster roster;
    BVolume volume;
    if (status_t status = roster.GetBootVolume(&volume); status != B_OK)
        return status;
    BQuery query;
    query.SetVolume(&volume);
    // The predicate is pushed in postfix order: attribute, value, then operator. With a name, a
    // second comparison follows and B_AND joins the two; without one, the type comparison stands
    // alone.
    query.PushAttr("BEOS:TYPE");
    query.PushString(kServiceFileType);
    query.PushOp(B_EQ);
    if (name != nullptr) {
        query.PushAttr("name");
        query.PushString(name);
        query.PushOp(B_EQ);
        query.PushOp(B_AND);
    }
    if (status_t status = query.Fetch(); status != B_OK)
        return status;
    BEntry entry;
    // Results are appended to whatever *paths already holds. Finding nothing is still B_OK, and an
    // entry that has no path to give is passed over.
    while (query.GetNextEntry(&entry) == B_OK) {
        BPath path;
        if (entry.GetPath(&path) == B_OK)
            paths->push_back(path.Path());
    }
    return B_OK;
}

int List()
{
    std::vector<std::string> paths;
    if (status_t status = ServiceFiles(nullptr, &paths); status != B_OK)
        return Fail("cannot query the boot volume " + BootVolumeText() + ": " + status_text(status));
    std::printf("%-16s %-20s %-12s %-32s %-8s %s\n", "GROUP", "SERVICE", "NODE", "SIGNATURE", "TID", "PATH");
    for (const std::string& path : paths) {
        // Group and service are not stored as attributes; they are the folder's name and the
        // file's name, taken from the path.
        std::filesystem::path p(path);
        BNode node(path.c_str());
        std::printf("%-16s %-20s %-12s %-32s %-8s %s\n", p.parent_path().filename().c_str(),
                    p.filename().c_str(), ReadString(node, "META:snode").c_str(),
                    ReadString(node, "META:ssig").c_str(), ReadString(node, "META:tid").c_str(), path.c_str());
    }
    return 0;
}

// Prints the first match in query order and stops there. The query can select by file name only,
// so the group is compared afterwards against the name of the containing folder.
int Show(const Options& o)
{
    std::vector<std::string> paths;
    if (status_t status = ServiceFiles(o.service.c_str(), &paths); status != B_OK)
        return Fail("cannot query the boot volume " + BootVolumeText() + ": " + status_text(status));
    for (const std::string& path : paths) {
        if (std::filesystem::path(path).parent_path().filename() != o.group)
            continue;
        BNode node(path.c_str());
        // Kept in a variable because it is printed as text and also turned into the request code
        // below.
        std::string tid = ReadString(node, "META:tid");
        std::printf("file:         %s\n", path.c_str());
        std::printf("node:         %s\n", ReadString(node, "META:snode").c_str());
        std::printf("signature:    %s\n", ReadString(node, "META:ssig").c_str());
        std::printf("type id:      %s\n", tid.c_str());
        std::string code = platform::FourCCText(RequestCode(tid), platform::FourCCForm::kQuotedAndHex);
        std::printf("request code: %s\n", code.c_str());
        // For information only: a daemon that is not running does not change the exit status.
        std::printf("relay daemon: %s\n", be_roster->IsRunning(kRelayDaemonSignature)
                                               ? "running" : "not running (start kiveld)");
        return 0;
    }
    return Fail("no service " + o.service + " in group " + o.group + " on " + BootVolumeText());
}

} // namespace

void RegisterServiceCommand(CLI::App& app)
{
    // Static because the parser writes into it through references and the callbacks read it after
    // this function has returned. That also lets the callbacks do without captures.
    static Options options;
    CLI::App* service = app.add_subcommand("service", "Write, list and inspect service description files");
    service->require_subcommand(1);

    CLI::App* add = service->add_subcommand("add", "Write a service description file in DIR/GROUP/SERVICE");
    add->add_option("GROUP", options.group, "The service group (the folder's name)")->required();
    add->add_option("SERVICE", options.service, "The service name (the file's name)")->required();
    // The node, signature and type identifier are required here, while their lengths are checked
    // in Add.
    add->add_option("--node", options.node, "The node that runs the server (\"localhost\" is this one)")->required();
    add->add_option("--signature", options.signature, "The server's application signature")->required();
    add->add_option("--tid", options.tid, "The type identifier: its first four characters are the request code")->required();
    add->add_option("--dir", options.dir, "Where the group's folder goes (default: the boot volume's services/)");
    add->callback([] { ExitStatus() = Add(options); });

    CLI::App* list = service->add_subcommand("list", "Every service description file on the boot volume");
    // Takes no arguments, so List gets no options and always covers the whole boot volume.
    list->callback([] { ExitStatus() = List(); });

    CLI::App* show = service->add_subcommand("show", "What OpenService would find for GROUP and SERVICE");
    show->add_option("GROUP", options.group, "The service group")->required();
    show->add_option("SERVICE", options.service, "The service name")->required();
    show->callback([] { ExitStatus() = Show(options); });
}

} // namespace kivel::tool
