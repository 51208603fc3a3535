#pragma once
// Public clients of the HTTP benchmark, pointed at a relay's HTTP port with
// the tunnel's host name. Each prints one JSON line.
#include <cstdint>
#include <string>

namespace loadgen {

// Reads `count` events of the origin's event stream, `gapMs` apart, and
// reports the time from the origin's write to this read:
// {"events":N,"p50_ms":..,"p99_ms":..,"max_ms":..}.
int sseLatency(std::uint16_t port, const std::string& host, std::uint64_t count, std::uint64_t gapMs);

// Opens `count` WebSocket connections to the origin's echo, each checked with
// one message, prints {"open":N}, and holds them idle until terminated.
int holdWebSockets(std::uint16_t port, const std::string& host, std::uint64_t count);

}  // namespace loadgen
