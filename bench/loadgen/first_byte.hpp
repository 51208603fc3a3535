#pragma once
// Time to the first byte of a fresh connection, the cost a relay adds to
// every short-lived connection.
#include <cstdint>

namespace loadgen {

// `count` times in turn: connect to 127.0.0.1:`port`, send one byte, read
// its echo, close. Prints {"count","failures","p50_ms","p99_ms","max_ms",
// "first_error"} as one JSON line. Returns the exit status (0 even with
// failures: they are a result).
int firstByte(std::uint16_t port, std::uint64_t count);

}  // namespace loadgen
