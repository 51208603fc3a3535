#pragma once
// A queue of capacity one whose send never waits: a new item replaces an
// unread one, so a slow reader always sees the latest value and never holds
// up a producer. Thread safety: every member may be called from any thread.
#include "async/waiter_list.hpp"

#include <optional>

namespace async {

template <class T>
class LatestQueue {
 public:
  void send(T value) {
    {
      std::lock_guard g(waiters_.mutex());
      item_ = std::move(value);
    }
    waiters_.wakeAll();
  }

  std::optional<T> tryReceive() {
    std::lock_guard g(waiters_.mutex());
    std::optional<T> out = std::move(item_);
    item_.reset();
    return out;
  }

  // Completes when an item is waiting (take it with tryReceive), or with
  // operation_aborted if cancelled.
  template <class Token>
  auto waitReady(Token&& token) {
    return waiters_.wait([this] { return item_.has_value(); }, std::forward<Token>(token));
  }

 private:
  std::optional<T> item_;
  WaiterList waiters_;
};

}  // namespace async
