#pragma once
// Process-wide figures for the dashboard. Every member is changed only
// atomically and may be read from any thread.
#include <atomic>
#include <cstdint>

namespace velmora {

struct counters {
  // Bytes carried since the current control session registered.
  std::atomic<std::uint64_t> bytesUp{0};
  std::atomic<std::uint64_t> bytesDown{0};
  // Unix nanoseconds of the unanswered heartbeat ping; 0 when none.
  std::atomic<std::int64_t> pingSent{0};
  std::atomic<std::int64_t> activeSessions{0};
  std::atomic<std::uint64_t> totalSessions{0};
  std::atomic<std::uint64_t> totalUDPSessions{0};
};

}  // namespace velmora
