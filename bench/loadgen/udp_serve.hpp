#pragma once
// The local UDP service of the UDP benchmarks: every datagram goes back to
// its sender unchanged.
#include <cstdint>

namespace loadgen {

// Binds 127.0.0.1:`port` (0: a free port), prints the port on standard
// output and echoes until ended. Returns the exit status.
int udpServe(std::uint16_t port);

}  // namespace loadgen
