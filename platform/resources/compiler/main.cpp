// kivel-rc: compiles a resource source into a container, as C++ to embed or as a bare file.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <vector>

#include "CppEmitter.h"
#include "ResourceContainer.h"
#include "SourceParser.h"
#include "Sys.h"

namespace {

namespace sys = kivel::platform::sys;

// Sources are a few kilobytes; a limit keeps a wrong argument (a device, a huge file) from
// being read whole.
constexpr size_t kMaxSourceSize = 16 * 1024 * 1024;

bool ReadSource(const std::string& path, std::string* text)
{
    sys::UniqueFd fd;
    if (sys::Open(path.c_str(), O_RDONLY, &fd) != B_OK) {
        std::fprintf(stderr, "kivel-rc: cannot open the source: %s\n", sys::ErrorText().c_str());
        return false;
    }
    std::string bytes;
    char buffer[64 * 1024];
    while (true) {
        size_t got;
        if (sys::Read(fd.Get(), buffer, sizeof buffer, &got) != B_OK) {
            std::fprintf(stderr, "kivel-rc: cannot read the source: %s\n", sys::ErrorText().c_str());
            return false;
        }
        if (got == 0)
            break;
        bytes.append(buffer, got);
        if (bytes.size() > kMaxSourceSize) {
            std::fprintf(stderr, "kivel-rc: %s is larger than 16 MiB\n", path.c_str());
            return false;
        }
    }
    *text = std::move(bytes);
    return true;
}

// Writes beside the target and renames, so a failed run never leaves a half-written file
// that the build would take for up to date. The close is checked too: a full disk may only
// say so there.
bool WriteOutput(const std::string& path, const std::string& bytes)
{
    const std::string temporary = path + ".tmp";
    sys::UniqueFd fd;
    bool written = sys::Open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, &fd, 0666) == B_OK
                   && sys::WriteFully(fd.Get(), bytes.data(), bytes.size()) == B_OK
                   && sys::Close(&fd) == B_OK
                   && sys::Rename(temporary.c_str(), path.c_str()) == B_OK;
    if (!written) {
        std::fprintf(stderr, "kivel-rc: cannot write %s: %s\n", path.c_str(), sys::ErrorText().c_str());
        fd.Reset();
        sys::Unlink(temporary.c_str());
    }
    return written;
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"kivel-rc: compile a resource source (signature, type, flags, version, file "
                 "types, icons, any resource) into a resource container.\nBy default the output "
                 "is a C++ file that embeds the container in the ELF section .kivel.rsrc of "
                 "whatever it is compiled into.",
                 "kivel-rc"};
    std::string input;
    std::string output;
    bool container = false;
    app.add_option("INPUT", input, "the resource source")->required();
    app.add_option("-o,--output", output, "the file to write")->required();
    app.add_flag("--container", container, "write the bare container instead of C++");
    CLI11_PARSE(app, argc, argv);

    std::string source;
    if (!ReadSource(input, &source))
        return 1;
    std::vector<kivel::platform::ResourceItem> items;
    std::string error;
    if (!kivel::rc::ParseResourceSource(source, input, &items, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::string bytes;
    if (kivel::platform::BuildContainer(items, &bytes) != B_OK) {
        std::fprintf(stderr, "%s: the resources exceed the container's limits\n", input.c_str());
        return 1;
    }
    return WriteOutput(output, container ? bytes : kivel::rc::EmitCpp(bytes, input)) ? 0 : 1;
}
