#pragma once
// Counts running tasks; `wait` completes when the count is back to zero.
// Once closed, tryAdd refuses, so a wait that finds zero after close() stays
// final: no task can slip in behind it.
// Thread safety: every member may be called from any thread.
#include "async/waiter_list.hpp"

#include <cassert>
#include <cstdint>

namespace async {

class WorkerCounter {
 public:
  void add(std::int64_t n = 1) {
    std::lock_guard g(waiters_.mutex());
    count_ += n;
  }
  // Counts `n` more unless close() came first; the check and the count are
  // one step under the list's lock.
  [[nodiscard]] bool tryAdd(std::int64_t n = 1) {
    std::lock_guard g(waiters_.mutex());
    if (closed_) return false;
    count_ += n;
    return true;
  }
  void close() {
    std::lock_guard g(waiters_.mutex());
    closed_ = true;
  }
  bool closed() {
    std::lock_guard g(waiters_.mutex());
    return closed_;
  }
  void done() {
    bool zero;
    {
      std::lock_guard g(waiters_.mutex());
      assert(count_ > 0);
      zero = --count_ == 0;
    }
    if (zero) waiters_.wakeAll();
  }
  std::int64_t count() {
    std::lock_guard g(waiters_.mutex());
    return count_;
  }

  template <class Token>
  auto wait(Token&& token) {
    // `ready` runs under the list's lock, which also guards count_.
    return waiters_.wait([this] { return count_ == 0; }, std::forward<Token>(token));
  }

 private:
  std::int64_t count_ = 0;
  bool closed_ = false;
  WaiterList waiters_;
};

// Marks one task of a WorkerCounter done when it leaves scope, however it ends.
class WorkerGuard {
 public:
  explicit WorkerGuard(WorkerCounter& c) : c_(&c) {}
  WorkerGuard(WorkerGuard&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
  WorkerGuard(const WorkerGuard&) = delete;
  WorkerGuard& operator=(const WorkerGuard&) = delete;
  WorkerGuard& operator=(WorkerGuard&&) = delete;
  ~WorkerGuard() {
    if (c_) c_->done();
  }

 private:
  WorkerCounter* c_;
};

}  // namespace async
