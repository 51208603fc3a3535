#pragma once
// Many connections open at once, each echoing a little now and then: what a
// relay costs per idle-ish connection, and whether it keeps them all alive.
#include <cstdint>

namespace loadgen {

struct ConcurrentOptions {
  std::uint16_t port = 0;
  std::uint64_t conns = 1000;
  std::uint64_t batch = 64;    // connects in flight at once while opening
  std::uint64_t seconds = 10;  // echo rounds, one a second per connection
  std::uint64_t size = 32;     // bytes per echo
  // After "open", wait for a line (or the end) of standard input before the
  // echo rounds, so whoever reads the relay's memory then does not compete
  // with them for the CPU.
  bool hold = false;
};

// Opens the connections in batches (a connection counts as open once one
// echo came back over it), prints "open" on its own line when all are, then
// runs the echo rounds and prints the JSON result. Returns the exit status
// (0 even with failures: they are a result).
int concurrent(const ConcurrentOptions& opts);

}  // namespace loadgen
