#pragma once
// The pause between control connection attempts: a capped exponential
// back-off with jitter, so many clients dropped by one server restart do not
// all come back in the same instant.
#include <chrono>
#include <functional>

namespace velmora {

// Draws a jitter in whole milliseconds, 0 to 999.
using jitterSource = std::function<std::chrono::milliseconds()>;

// The default source: a fast per-thread generator, not cryptographic.
std::chrono::milliseconds drawReconnectJitter();

// Pause after the n-th consecutive failure: 1, 2, 4, 8, then 16 s, plus a
// fresh jitter. n below 1 counts as 1 and above 5 as 5.
std::chrono::milliseconds reconnectDelay(int n);
std::chrono::milliseconds reconnectDelay(int n, const jitterSource& jitter);

}  // namespace velmora
