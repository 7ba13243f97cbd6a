// kivel-rc: compiles a resource source into a container, as C++ to embed or as a bare file.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CppEmitter.h"
#include "SourceParser.h"
#include "ResourceContainer.h"

namespace {

// Sources are a few kilobytes; a limit keeps a wrong argument (a device, a huge file) from
// being read whole.
constexpr std::streamoff kMaxSourceSize = 16 * 1024 * 1024;

bool ReadSource(const std::string& path, std::string* text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "kivel-rc: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad() || buffer.tellp() > kMaxSourceSize) {
        std::fprintf(stderr, "kivel-rc: cannot read %s (or it is larger than 16 MiB)\n",
                     path.c_str());
        return false;
    }
    *text = buffer.str();
    return true;
}

// Writes beside the target and renames, so a failed run never leaves a half-written file
// that the build would take for up to date.
bool WriteOutput(const std::string& path, const std::string& bytes)
{
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        out.close();
        if (!out) {
            std::fprintf(stderr, "kivel-rc: cannot write %s: %s\n", temporary.c_str(),
                         std::strerror(errno));
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "kivel-rc: cannot rename %s to %s: %s\n", temporary.c_str(),
                     path.c_str(), std::strerror(errno));
        std::remove(temporary.c_str());
        return false;
    }
    return true;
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
