#pragma once
// The tasks of one owner (a session, a feature, the whole process), started,
// stopped and waited for together. A task is counted before it is spawned,
// so the count cannot touch zero between a parent ending and the child it
// started; after close() nothing new starts, so a join that completes after
// close() is final. A shut-down reads: stop(), close what the tasks block on,
// then join.
//
// The owner keeps the group alive until a join after close() has completed;
// tasks may hold a reference to it until they end.
//
// Thread safety: every member may be called from any thread.
#include "async/signal.hpp"
#include "async/worker_counter.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string_view>
#include <utility>

namespace async {

class TaskGroup {
 public:
  // Where a line about an exception that escaped a task goes; standard
  // error when not given.
  using EscapeLog = std::function<void(std::string_view)>;

  explicit TaskGroup(EscapeLog log = {}) : log_(std::move(log)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task()`, a callable returning awaitable<void>, on `ex` as one of
  // the group's tasks. After close() the task is neither started nor
  // counted, and false comes back. An exception the task lets out ends that
  // task alone and is logged, once, rather than dropped.
  template <class Task>
  bool spawn(const boost::asio::any_io_executor& ex, Task task) {
    if (!workers_.tryAdd()) return false;
    // The count is held by the completion handler, not by a coroutine around
    // the task: such a coroutine's frame would stay for the whole life of
    // every task, and a forwarded pair is two tasks that may run for days.
    // co_spawn keeps `task` itself until the task has ended.
    // The group outlives the handler: the count it holds is released last.
    boost::asio::co_spawn(ex, std::move(task), [this, guard = WorkerGuard(workers_)](std::exception_ptr escaped) {
      if (escaped) logEscaped(escaped);
    });
    return true;
  }

  // What tasks watch to learn that the group is stopping.
  Signal& stopping() { return stopping_; }
  void requestStop() { stopping_.close(); }
  bool stopRequested() const { return stopping_.closed(); }

  // Refuses every later spawn; tasks already counted run on.
  void close() { workers_.close(); }
  bool closed() { return workers_.closed(); }

  // close() and requestStop(), in that order, so no task starts after the
  // signal and misses it.
  void stop() {
    close();
    requestStop();
  }

  // Tasks counted and not yet ended.
  std::int64_t size() { return workers_.count(); }

  // Completes with success once no task of the group is running, or with
  // operation_aborted if cancelled.
  template <class Token>
  auto join(Token&& token) {
    return workers_.wait(std::forward<Token>(token));
  }

  // Blocks the calling thread until no task is running or `limit` has
  // passed; true when they all ended. Never from a thread that runs one of
  // the group's executors: the tasks it waits for could then not finish.
  bool joinFor(std::chrono::steady_clock::duration limit);

 private:
  void logEscaped(const std::exception_ptr& escaped) const;

  EscapeLog log_;
  WorkerCounter workers_;
  Signal stopping_;
};

}  // namespace async
