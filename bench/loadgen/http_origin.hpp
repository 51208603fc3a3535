#pragma once
// The small fast web origin of the HTTP benchmark: a short page with
// keep-alive, an event stream whose events carry the time they were written,
// and a WebSocket echo.
#include <cstdint>

namespace loadgen {

// Listens on 127.0.0.1:`port` (0: a free port), prints the port on standard
// output, serves until interrupted or terminated. Returns the exit status.
//   GET /events?count=N&gap=MS: N events "data: <monotonic ns>", MS apart
//   a WebSocket upgrade: echoes every message
//   anything else: 200 with a 12-byte body
int httpOrigin(std::uint16_t port);

// Monotonic nanoseconds, the clock the event stream stamps with; the same in
// every process of the machine.
std::uint64_t monotonicNanos();

}  // namespace loadgen
