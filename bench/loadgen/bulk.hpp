#pragma once
// Throughput of one connection in one direction.
#include <cstdint>

namespace loadgen {

// Moves `bytes` up (to the service) or down over one connection to
// 127.0.0.1:`port` and prints {"dir","bytes","seconds","mbps"} (10^6
// bytes/s) or {"error"} as one JSON line. Returns the exit status.
int bulk(std::uint16_t port, bool up, std::uint64_t bytes);

}  // namespace loadgen
