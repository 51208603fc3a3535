#pragma once
// A broadcast signal: closed once, and closing wakes every waiter, now and
// later. Thread safety: every member may be called from any thread.
#include "async/waiter_list.hpp"

#include <atomic>

namespace async {

class Signal {
 public:
  // Returns true for the call that actually closed it.
  bool close() {
    if (closed_.exchange(true)) return false;
    waiters_.wakeAll();
    return true;
  }
  bool closed() const { return closed_.load(); }

  // Completes with success once closed, or operation_aborted if cancelled.
  template <class Token>
  auto wait(Token&& token) {
    return waiters_.wait([this] { return closed_.load(); }, std::forward<Token>(token));
  }

 private:
  std::atomic<bool> closed_{false};
  WaiterList waiters_;
};

}  // namespace async
