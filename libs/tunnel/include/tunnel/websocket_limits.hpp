#pragma once
// The WebSocket connector's sizes and clocks, apart from the adapter itself so
// settings can name them without pulling in the WebSocket library.
#include <chrono>
#include <cstddef>

namespace tunnel {

// Sizes that both ends of the connector rely on.
inline constexpr std::size_t kWebSocketMaxMessage = 65536;   // largest message accepted
inline constexpr std::size_t kWebSocketMaxWrite = 32768;     // largest message sent
inline constexpr std::size_t kWebSocketBufferSize = 32768;

// The adapter's clocks. Production uses the defaults; tests shorten them.
struct WebSocketTimings {
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(65);  // set at start, renewed by each pong
  std::chrono::nanoseconds pingInterval = std::chrono::seconds(20);
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(10);  // per data message and per ping
};

}  // namespace tunnel
