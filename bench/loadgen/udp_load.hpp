#pragma once
// The UDP benchmark's measurements, each printing one JSON line on standard
// output. All of them send on one socket: through a tunnel that is one
// session, opened once by a warm-up echo before anything is counted.
#include <cstddef>
#include <cstdint>

namespace loadgen {

struct UDPLoadOptions {
  std::uint16_t port = 0;
  std::size_t size = 64;
  double seconds = 1;  // per run
  double rate = 0;     // datagrams per second; 0 for the search
  double maxLoss = 0.001;
};

// The highest rate held with at most `maxLoss` lost: doubling from a low
// rate until a run loses more, then halving the gap a few times.
int udpMaxRate(const UDPLoadOptions& o);

// One run at `rate`: what came back, and the round trips.
int udpFixedRate(const UDPLoadOptions& o);

}  // namespace loadgen
