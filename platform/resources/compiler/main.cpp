// kivel-rc: compiles a resource source into a container, as C++ to embed or as a bare file.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "CommandLine.h"
#include "Commands.h"
#include "ExitCodes.h"
#include "Output.h"

#include "CppEmitter.h"
#include "ResourceContainer.h"
#include "SourceParser.h"
#include "Sys.h"

namespace {

namespace sys = kivel::platform::sys;
namespace tool = kivel::tool;

// Sources are a few kilobytes; a limit keeps a wrong argument (a device, a huge file) from
// being read whole.
constexpr size_t kMaxSourceSize = 16 * 1024 * 1024;

int ReadSource(const std::string& path, std::string* text)
{
    sys::UniqueFd fd;
    if (sys::Open(path.c_str(), O_RDONLY, &fd) != B_OK) {
        const int error = sys::LastError().error;
        return tool::Complain("kivel-rc",
                              error == EACCES ? tool::kExitNoPermission
                              : error == ENOENT || error == ENOTDIR ? tool::kExitNoInput
                                                                    : tool::kExitIo,
                              "cannot open the source: " + sys::ErrorText());
    }
    std::string bytes;
    char buffer[64 * 1024];
    while (true) {
        size_t got;
        if (sys::Read(fd.Get(), buffer, sizeof buffer, &got) != B_OK) {
            return tool::Complain("kivel-rc", tool::kExitIo, "cannot read the source: " + sys::ErrorText());
        }
        if (got == 0)
            break;
        bytes.append(buffer, got);
        if (bytes.size() > kMaxSourceSize) {
            return tool::Complain("kivel-rc", tool::kExitData, path + " is larger than 16 MiB");
        }
    }
    *text = std::move(bytes);
    return tool::kExitOk;
}

// The status for a system call that failed on the output: a disk that is full or failing is
// a write error, anything else (no such directory, a directory in the way) an output that
// cannot be made.
int OutputFailure(const std::string& path, bool opening)
{
    const int error = sys::LastError().error;
    int status = tool::kExitIo;
    if (error == EACCES || error == EPERM || error == EROFS)
        status = tool::kExitNoPermission;
    else if (opening && error != EIO && error != ENOSPC && error != EDQUOT)
        status = tool::kExitCantCreate;
    return tool::Complain("kivel-rc", status, "cannot write " + path + ": " + sys::ErrorText());
}

// Straight into `path`, which is no regular file (a device, a pipe, a link to somewhere):
// what is there is kept and only written to. The close is checked: a full disk may only say
// so there.
int WriteInPlace(const std::string& path, const std::string& bytes)
{
    sys::UniqueFd fd;
    if (sys::Open(path.c_str(), O_WRONLY, &fd) != B_OK)
        return OutputFailure(path, true);
    if (sys::WriteFully(fd.Get(), bytes.data(), bytes.size()) != B_OK || sys::Close(&fd) != B_OK)
        return OutputFailure(path, false);
    return tool::kExitOk;
}

// Writes beside the target and renames, so a failed run never leaves a half-written file
// that the build would take for up to date. Only for a regular file or a new one: renaming
// over a device or a link would replace it rather than write to it.
int WriteOutput(const std::string& path, const std::string& bytes)
{
    struct stat st;
    if (sys::Lstat(path.c_str(), &st) == B_OK && !S_ISREG(st.st_mode))
        return WriteInPlace(path, bytes);
    const std::string temporary = path + ".tmp";
    sys::UniqueFd fd;
    if (sys::Open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, &fd, 0666) != B_OK)
        return OutputFailure(path, true);
    int status = tool::kExitOk;
    if (sys::WriteFully(fd.Get(), bytes.data(), bytes.size()) != B_OK || sys::Close(&fd) != B_OK)
        status = OutputFailure(path, false);
    else if (sys::Rename(temporary.c_str(), path.c_str()) != B_OK)
        status = OutputFailure(path, true);
    if (status != tool::kExitOk) {
        fd.Reset();
        sys::Unlink(temporary.c_str());
    }
    return status;
}

int Compile(const std::string& input, const std::string& output, bool container)
{
    std::string source;
    if (int status = ReadSource(input, &source); status != tool::kExitOk)
        return status;
    std::vector<kivel::platform::ResourceItem> items;
    std::string error;
    if (!kivel::rc::ParseResourceSource(source, input, &items, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return tool::kExitData;
    }
    std::string bytes;
    if (kivel::platform::BuildContainer(items, &bytes) != B_OK) {
        std::fprintf(stderr, "%s: the resources exceed the container's limits\n", input.c_str());
        return tool::kExitData;
    }
    return WriteOutput(output, container ? bytes : kivel::rc::EmitCpp(bytes, input));
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"kivel-rc: compile a resource source (signature, type, flags, version, file "
                 "types, icons, any resource) into a resource container.\nBy default the output "
                 "is a C++ file that embeds the container in the ELF section .kivel.rsrc of "
                 "whatever it is compiled into.",
                 "kivel-rc"};
    app.set_version_flag("--version", "kivel-rc " KIVEL_VERSION);
    std::string input;
    std::string output;
    bool container = false;
    app.add_option("INPUT", input, "the resource source")->required();
    app.add_option("-o,--output", output, "the file to write")->required();
    app.add_flag("--container", container, "write the bare container instead of C++");
    // The parse and its usage errors are kivel's: the same messages, suggestions and statuses.
    app.callback([&] { kivel::tool::ExitStatus() = Compile(input, output, container); });
    return kivel::tool::RunCommandLine(app, argc, argv);
}
