#pragma once
// Descriptors this process holds. A loopback test runs the client, its
// peers and the local services in one process, so a socket any of them
// forgot to close shows up in the count.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace testsupport {

inline std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Waits for the count to settle back to `before`: sockets are closed on the
// loops that own them, a moment after whatever ended them. Safe to call on
// any thread, a test script's own included, as it never waits on a loop.
inline ::testing::AssertionResult descriptorsBackTo(std::size_t before,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::size_t now = openDescriptors();
  while (now != before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = openDescriptors();
  }
  if (now == before) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << now << " descriptors open, " << before << " before";
}

}  // namespace testsupport
