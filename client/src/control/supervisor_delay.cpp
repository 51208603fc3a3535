/*
 * Doubles the reconnect pause with the failure count up to a cap, then adds jitter from a
 * replaceable source.
 */
#include "control/supervisor_delay.hpp"

#include <algorithm>
#include <random>

namespace velmora {

std::chrono::milliseconds drawReconnectJitter() {
  // Per thread, so concurrent callers never share generator state.
  thread_local std::minstd_rand gen{std::random_device{}()};
  std::uniform_int_distribution<int> dist(0, 999);
  return std::chrono::milliseconds(dist(gen));
}

std::chrono::milliseconds reconnectDelay(int n) { return reconnectDelay(n, drawReconnectJitter); }

std::chrono::milliseconds reconnectDelay(int n, const jitterSource& jitter) {
  // The clamp keeps the shift within 0 to 4: n = 0 gives 1 s, n = 9 gives 16 s.
  const int step = std::clamp(n, 1, 5);
  const std::chrono::seconds base(1LL << (step - 1));
  return base + jitter();
}

}  // namespace velmora
