#pragma once
// The most heap this process held at once while a sampler ran. Unlike the
// resident size, it does not count what the allocator keeps after a free
// (per-thread arenas hold on to freed blocks), so a bound checked on it
// fails only when something really held that much. Linux with glibc's
// allocator; sanitizers bring their own, which this cannot see.
#include "sanitized_build.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

namespace testsupport {

inline constexpr bool kHeapPeakMeasured = !kSanitized;

inline std::size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Samples every millisecond from construction until `stop()`; peaks held
// for less than that may be missed, which bounds on queues never are.
class HeapPeak {
 public:
  HeapPeak() : before_(heapInUse()), peak_(before_), sampler_([this] { sample(); }) {}
  ~HeapPeak() { stop(); }
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;

  // How much more than at the start the heap held at its peak.
  std::size_t stop() {
    running_ = false;
    if (sampler_.joinable()) sampler_.join();
    return peak_ > before_ ? peak_ - before_ : 0;
  }

 private:
  void sample() {
    while (running_) {
      peak_ = std::max(peak_, heapInUse());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::size_t before_;
  std::size_t peak_;
  std::atomic<bool> running_{true};
  std::thread sampler_;
};

}  // namespace testsupport
