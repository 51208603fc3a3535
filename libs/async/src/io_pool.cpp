/*
 * Runs one thread per event loop and hands out the loops' executors in turn. Work guards keep idle
 * loops running. Dropping them with letRunOut lets each loop finish, which joinUntil polls for
 * without joining; stop abandons pending handlers and joins the threads.
 */
#include "async/io_pool.hpp"

#include <algorithm>

namespace async {

IoPool::IoPool(unsigned loops) {
  loops = std::max(1u, loops);
  for (unsigned i = 0; i < loops; ++i) {
    // Concurrency hint 1: one thread runs each loop, so the scheduler can
    // skip the hand-off between threads.
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
  }
}

IoPool::~IoPool() { stop(); }

boost::asio::any_io_executor IoPool::next() {
  const unsigned i = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[i]->get_executor();
}

void IoPool::start() {
  if (!threads_.empty()) return;
  for (auto& loop : loops_) {
    // The guard comes first: run() on a loop without work returns at once and leaves it stopped.
    work_.emplace_back(loop->get_executor());
    threads_.emplace_back([l = loop.get()] { l->run(); });
  }
}

void IoPool::letRunOut() { work_.clear(); }

bool IoPool::joinUntil(std::chrono::steady_clock::time_point deadline) {
  if (threads_.empty()) return true;
  for (auto& loop : loops_) {
    while (!loop->stopped()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return true;
}

void IoPool::stop() {
  work_.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

unsigned IoPool::defaultSize(unsigned atLeast) {
  // hardware_concurrency() may return 0, so atLeast is the floor: 2 against 0 gives 2.
  return std::max(atLeast, std::thread::hardware_concurrency());
}

}  // namespace async
