#pragma once
// The local service behind every relay under test (see wire.hpp).
#include <cstdint>

namespace loadgen {

// Listens on 127.0.0.1:`port` (0: a free port), prints the port on standard
// output, serves until interrupted or terminated. Returns the exit status.
int serve(std::uint16_t port);

}  // namespace loadgen
