// The relay's part of bench-roundtrip: nothing yet, until the relay daemon is measured here.
#include "BenchProcesses.h"

namespace kivel::bench {

void AddRelayContenders(PrivateSystem&, std::vector<Contender>&) {}

void PrintExtraFigures(PrivateSystem&) {}

} // namespace kivel::bench
