// resource-probe: a program that carries resources (every_kind.rdef) and reports what it finds
// in itself, the way the application object reads them at start.
#include <cstdio>

#include "Resources.h"
#include "OwnResources.h"

int main()
{
    const kivel::platform::AppMetadata own = kivel::platform::ReadOwnAppMetadata();
    std::printf("found %d\n", own.found ? 1 : 0);
    std::printf("signature %s\n", own.signature.c_str());
    if (own.hasFlags)
        std::printf("flags 0x%x\n", unsigned(own.flags));
    BResources resources;
    status_t status = resources.SetTo("/proc/self/exe");
    std::printf("resources %d (%s)\n", int(resources.CountResources()), status_text(status));
    return 0;
}
