// Round trips to another node: a relayed request from a client on one node to a server on
// another, through both nodes' relay daemons and a local nats-server, against the floor of a
// raw NATS request/reply between two plain libnats programs carrying the same bytes. Latency
// (one client, batches of each kind interleaved in one process so that the machine's load
// falls on both alike) and throughput (sixteen client processes at once, and one client with
// many requests in flight; the two kinds taking turns three times, the median of each).
//
// Everything runs in processes of its own, started from the running program with the child
// modes below, so that the program that runs the cases keeps no node's settings itself: a
// program that calls RunRemoteCases must hand its command line to RunRemoteChild first.
#ifndef KIVEL_BENCH_REMOTE_CASES_H
#define KIVEL_BENCH_REMOTE_CASES_H

#include <map>
#include <string>

namespace kivel::bench {

// The figures RunRemoteCases gives, in the order they are printed: remote_us, nats_us and their
// CPU over every process of the case, remote16_rps and nats16_rps, nats16_oneconn_rps (the
// sixteen raw requesters on one connection and the responders on another, as a node's daemon
// carries its node's traffic), remote_async_rps and nats_async_rps (one client keeping
// kAsyncInFlight requests in flight: through KIVEL_Messenger's send with a reply handler, and
// as raw NATS requests on one connection with an asynchronous subscription for the answers),
// then the ratios: remote_ratio (remote over raw NATS), remote_cpu_ratio, remote16_ratio,
// remote16_oneconn_ratio, remote_async_ratio.
inline constexpr const char* kRemoteFigures[] = {
    "remote_us",      "remote_cpu_us",    "nats_us",        "nats_cpu_us",           "remote16_rps",
    "nats16_rps",     "nats16_oneconn_rps", "remote_async_rps", "nats_async_rps",     "remote_ratio",
    "remote_cpu_ratio", "remote16_ratio", "remote16_oneconn_ratio", "remote_async_ratio"};
inline constexpr int kAsyncInFlight = 256;

// Every figure of kRemoteFigures; empty when a part could not be started (said on standard
// error).
std::map<std::string, double> RunRemoteCases(int rounds = 200, int batches = 15);

// When `argv` names one of the child modes (--remote-...), runs it and returns its exit
// status; -1 otherwise.
int RunRemoteChild(int argc, char** argv);

} // namespace kivel::bench

#endif
