/*
 * After watchForks has registered its handler, each forked child sees a generation one higher than
 * its parent, whose own number stays the same.
 */
#include "tunnel/detail/fork_generation.hpp"

#include <pthread.h>

#include <atomic>

namespace tunnel::detail {
namespace {

std::atomic<std::uint64_t> generation{0};

}  // namespace

void watchForks() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
}

std::uint64_t forkGeneration() { return generation.load(std::memory_order_relaxed); }

}  // namespace tunnel::detail
