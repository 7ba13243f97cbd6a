// libFuzzer harness for the resource container and its lookup in ELF files: the bytes of a
// program that BResources reads come from outside.
//
// Beyond "no crash, no over-read, no unbounded allocation": a refused container leaves the
// output untouched, and an accepted one builds back to the very bytes it was read from (less
// any zero padding).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ElfResources.h"
#include "ResourceContainer.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void ParseAndRebuild(std::string_view bytes)
{
    using namespace kivel::platform;
    std::vector<ResourceItem> items{{'KEEP', 7, "", ""}};
    if (ParseContainer(bytes, &items) != B_OK) {
        Check(items.size() == 1 && items[0].type == 'KEEP');
        return;
    }
    std::string rebuilt;
    Check(BuildContainer(items, &rebuilt) == B_OK);
    Check(rebuilt.size() <= bytes.size() && bytes.substr(0, rebuilt.size()) == rebuilt);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ParseAndRebuild(bytes);

    // The same bytes as a whole file: a bare container, or an ELF file whose section holds one.
    std::string container = "untouched";
    if (kivel::platform::ReadContainerBytes(bytes, &container) == B_OK)
        ParseAndRebuild(container);
    else
        Check(container == "untouched");
    return 0;
}
