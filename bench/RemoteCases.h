// Round trips to another node: a relayed request from a client on one node to a server on
// another, through both nodes' relay daemons and a local nats-server, against the floor of a
// raw NATS request/reply between two plain libnats programs carrying the same bytes. Latency
// (one client, batches of each kind interleaved in one process so that the machine's load
// falls on both alike) and throughput (sixteen client processes at once, and one client with
// many requests in flight; the two kinds taking turns three times, the median of each). A
// service on any node beside them: the same round trip with ServerNode "*", sixteen clients
// spread by "*" over two serving nodes against one, and clients of "c,b" whose node c loses its
// daemon to a SIGKILL, five times over.
//
// Everything runs in processes of its own, started from the running program with the child
// modes below, so that the program that runs the cases keeps no node's settings itself: a
// program that calls RunRemoteCases must hand its command line to RunRemoteChild first.
#ifndef KIVEL_BENCH_REMOTE_CASES_H
#define KIVEL_BENCH_REMOTE_CASES_H

#include <map>
#include <string>

namespace kivel::bench {

// Which parts of the cases run: the latency (remote_us, anynode_remote_us, nats_us), the
// throughput of sixteen clients (remote16_rps, nats16_*), the spread of sixteen clients over
// the nodes that run a signature (anynode_spread_*), and the failover from a node whose daemon
// is killed to the next one of a list (failover_*). The last two start a third node.
struct RemoteParts {
    bool latency = true;
    bool throughput = true;
    bool spread = true;
    bool failover = true;
};
inline constexpr int kAsyncInFlight = 256;

// The figures RunRemoteCases gives, in the order they are printed, those of the parts that ran:
// remote_us and its CPU over every process of the case, anynode_remote_us (ServerNode "*",
// the signature on the other node alone) and nats_us with theirs; remote16_rps and nats16_rps,
// nats16_oneconn_rps (the sixteen raw requesters on one connection and the responders on
// another, as a node's daemon carries its node's traffic); remote_async_rps and nats_async_rps
// (one client keeping kAsyncInFlight requests in flight: through KIVEL_Messenger's send with a
// reply handler, and as raw NATS requests on one connection with an asynchronous subscription
// for the answers); anynode_spread_rps (sixteen clients
// calling "*", the signature on two other nodes, each server holding every request 200 us
// before it answers) and anynode_spread_one_rps (the same served by one node), each with the CPU of
// every process of the case per request; failover_ms, the median time from a SIGKILL of the
// serving daemon of the first node of "c,b" to the first request answered from b, and
// failover_max_ms, the largest; failover_exit_ms, the time from the kill until the killed
// daemon was reaped (its connections closed with it), failover_blind_ms, how long after the
// kill the last request that still went to the killed daemon was sent, failover_lost, the
// requests that went to it (each answered with the error reply that says it may have run) per
// kill, and failover_lost_ms, how long after the kill they were answered (the medians); then the ratios: remote_ratio (remote over raw
// NATS), remote_cpu_ratio, anynode_remote_ratio and anynode_remote_cpu_ratio (over remote),
// remote16_ratio, remote16_oneconn_ratio, remote_async_ratio, anynode_spread_ratio (two
// serving nodes over one).
inline constexpr const char* kRemoteFigures[] = {
    "remote_us", "remote_cpu_us", "anynode_remote_us", "anynode_remote_cpu_us", "nats_us", "nats_cpu_us",
    "remote16_rps", "nats16_rps", "nats16_oneconn_rps", "remote_async_rps", "nats_async_rps", "anynode_spread_rps", "anynode_spread_cpu_us",
    "anynode_spread_one_rps", "anynode_spread_one_cpu_us", "failover_ms", "failover_max_ms", "failover_exit_ms",
    "failover_blind_ms", "failover_lost", "failover_lost_ms", "remote_ratio", "remote_cpu_ratio", "anynode_remote_ratio", "anynode_remote_cpu_ratio",
    "remote16_ratio", "remote16_oneconn_ratio", "remote_async_ratio", "anynode_spread_ratio"};

// Every figure of kRemoteFigures of the parts asked for; empty when a part could not be
// started or failed (said on standard error).
std::map<std::string, double> RunRemoteCases(const RemoteParts& parts = {}, int rounds = 200, int batches = 15);

// When `argv` names one of the child modes (--remote-...), runs it and returns its exit
// status; -1 otherwise.
int RunRemoteChild(int argc, char** argv);

} // namespace kivel::bench

#endif
