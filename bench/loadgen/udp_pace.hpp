#pragma once
// One paced run of the UDP benchmarks: datagrams at a steady rate to an echo
// (directly or through a tunnel) on one socket, and the echoes counted as
// they come back. Each datagram carries its run, its sequence number and its
// send time, so echoes of an earlier run on the same socket are not counted
// and round trips need no table.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace loadgen {

struct PacedRun {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  double seconds = 0;        // of sending
  std::vector<double> rttMs;  // when asked for
  double loss() const { return sent ? 1.0 - static_cast<double>(received) / static_cast<double>(sent) : 1.0; }
};

// The smallest datagram that holds the stamps.
inline constexpr std::size_t kMinPacedSize = 20;

// Sends `size`-byte datagrams on the connected socket `fd` at `rate` per
// second for `seconds`, then waits briefly for the last echoes.
PacedRun runPaced(int fd, std::uint32_t runId, std::size_t size, double rate, double seconds, bool keepRtt);

}  // namespace loadgen
