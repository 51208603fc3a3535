#pragma once
// Counts running tasks; `wait` completes when the count is back to zero.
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
