#pragma once
// A fixed set of event loops, each run by one thread of its own. Connections
// are spread over the loops; a connection's sockets, timers and coroutines
// all stay on its loop, so its handlers never hop threads and never wake a
// second thread through the scheduler, which on a busy copy loop costs more
// than the copying.
//
// Thread safety: next() and the executors may be used from any thread;
// start(), letRunOut(), joinUntil() and stop() from the owning thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace async {

class IoPool {
 public:
  // At least one loop.
  explicit IoPool(unsigned loops);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The loops in turn, for new connections.
  boost::asio::any_io_executor next();
  // The first loop, for long-lived tasks that are not tied to a connection.
  boost::asio::io_context& first() { return *loops_.front(); }
  unsigned size() const { return static_cast<unsigned>(loops_.size()); }

  // Runs every loop on a thread of its own, until stop() or, after
  // letRunOut(), until it has no more work.
  void start();
  // From now on each loop ends once it runs out of work.
  void letRunOut();
  // Waits until every loop has ended or `deadline` has passed; true when
  // they all ended. Threads are joined by stop().
  bool joinUntil(std::chrono::steady_clock::time_point deadline);
  // Stops the loops and joins their threads; handlers still queued are
  // dropped. Idempotent.
  void stop();

  // One loop per core, never fewer than `atLeast`.
  static unsigned defaultSize(unsigned atLeast = 1);

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<WorkGuard> work_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> next_{0};
};

}  // namespace async
