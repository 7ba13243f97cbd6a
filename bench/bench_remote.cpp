// bench-remote [--rounds N] [--batches B] [--parts LIST]: the relayed round trip to another
// node against a raw NATS request/reply, both with sixteen clients at once and with one client
// that keeps many requests in flight, a service on any node (ServerNode "*", and sixteen clients
// spread over two nodes against one) and the failover from a killed node's daemon to the next of
// a list, or those of them LIST names; prints `key value` lines, the ratios last.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "RemoteCases.h"

int main(int argc, char** argv)
{
    if (int status = kivel::bench::RunRemoteChild(argc, argv); status >= 0)
        return status;
    int rounds = 200;
    int batches = 15;
    kivel::bench::RemoteParts parts;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--batches") == 0 && i + 1 < argc) {
            batches = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--parts") == 0 && i + 1 < argc) {
            // A comma-separated choice of latency, throughput, spread, failover: a change to
            // one road is measured again without the minutes the others take.
            std::string list = std::string(",") + argv[++i] + ",";
            auto has = [&](const char* part) { return list.find(std::string(",") + part + ",") != std::string::npos; };
            parts = {has("latency"), has("throughput"), has("spread"), has("failover")};
            if (!parts.latency && !parts.throughput && !parts.spread && !parts.failover) {
                std::fprintf(stderr, "bench-remote: --parts names none of latency, throughput, spread, failover\n");
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: bench-remote [--rounds N] [--batches B] [--parts latency,throughput,spread,failover]\n"
                                 "Times the relayed round trip to a server on another node (two relay daemons "
                                 "and a local nats-server) against a raw NATS request/reply with the same bytes, "
                                 "with one client, with sixteen, and with one that keeps 256 requests in flight.\n");
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    auto figures = kivel::bench::RunRemoteCases(parts, rounds, batches);
    if (figures.empty())
        return 1;
    for (const char* key : kivel::bench::kRemoteFigures)
        if (auto figure = figures.find(key); figure != figures.end())
            std::printf("%s %.*f\n", key, figure->second < 10 ? 2 : 1, figure->second);
    return 0;
}
