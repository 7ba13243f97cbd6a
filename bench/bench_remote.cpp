// bench-remote [--rounds N] [--batches B]: the relayed round trip to another node against a raw
// NATS request/reply, and both with sixteen clients at once; prints `key value` lines, the
// ratios last.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "RemoteCases.h"

int main(int argc, char** argv)
{
    if (int status = kivel::bench::RunRemoteChild(argc, argv); status >= 0)
        return status;
    int rounds = 200;
    int batches = 15;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--batches") == 0)
            batches = std::atoi(argv[++i]);
    }
    auto figures = kivel::bench::RunRemoteCases(rounds, batches);
    if (figures.empty())
        return 1;
    for (const char* key : {"remote_us", "remote_cpu_us", "nats_us", "nats_cpu_us", "remote16_rps", "nats16_rps",
                                "remote_ratio", "remote_cpu_ratio", "remote16_ratio"})
        std::printf("%s %.*f\n", key, figures[key] < 10 ? 2 : 1, figures[key]);
    return 0;
}
