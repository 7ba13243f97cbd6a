// Writes a container as a C++ source file that, compiled into a program or library, embeds it
// in the ELF section `.kivel.rsrc`.
#ifndef KIVEL_PLATFORM_RESOURCES_COMPILER_CPP_EMITTER_H
#define KIVEL_PLATFORM_RESOURCES_COMPILER_CPP_EMITTER_H

#include <string>
#include <string_view>

namespace kivel::rc {

// The C++ source for `container`; `sourceName` is named in its header comment.
std::string EmitCpp(std::string_view container, std::string_view sourceName);

} // namespace kivel::rc

#endif
