// The relay daemon at a trickle: one relayed round trip every 10 ms and every 1 ms, from a
// client that waits between them, through a daemon that polls as it does by default and through
// one that never polls (KIVEL_LOOP_SPIN_US=0), with the same client and echo server. The figure
// is the daemon's own process CPU per request: what polling costs where it can never pay for the
// next request, against what sleeping costs.
#ifndef KIVEL_BENCH_TRICKLE_CASE_H
#define KIVEL_BENCH_TRICKLE_CASE_H

#include "BenchProcesses.h"

namespace kivel::bench {

// trickle10ms_cpu_us, trickle10ms_nospin_cpu_us, trickle1ms_cpu_us, trickle1ms_nospin_cpu_us
// (the daemon's CPU per request, median batch), trickle10ms_us, trickle1ms_us and their
// _nospin_us (the median round trip through each daemon), the two gaps' ratios of polling over
// not polling CPU, and trickle_cpu_ratio, the larger of those.
void AddTrickleFigures(Figures& figures, int batches);

// bench-roundtrip's child mode: --trickle-driver SIGNATURE COMMAND_FD DONE_FD. Returns -1 when
// `argv` names no such mode.
int RunTrickleDriver(int argc, char** argv);

} // namespace kivel::bench

#endif
