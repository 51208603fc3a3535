#pragma once
// A lock that coroutines hold across their own awaits (a whole message write
// or read), which a std::mutex must never be. Waiters are served in arrival
// order and the lock passes straight to the next one, so a steady stream of
// lockers cannot starve an early one. A waiter whose operation is cancelled
// leaves the queue at once.
//
// Thread safety: every member may be called from any thread.
#include "async/waiter_list.hpp"

#include <utility>

namespace async {

class AsyncMutex {
 public:
  // Completes with success once the caller holds the lock (release it with
  // unlock or an AsyncMutex::Guard), or with operation_aborted if cancelled
  // while waiting, in which case the caller does not hold it.
  template <class Token>
  auto lock(Token&& token) {
    // Runs under the list's lock, which also guards locked_.
    return waiters_.wait([this] { return !std::exchange(locked_, true); }, std::forward<Token>(token));
  }

  // Hands the lock to the longest waiter, or frees it.
  void unlock();

  // Releases a held lock when it leaves scope.
  class Guard {
   public:
    explicit Guard(AsyncMutex& m) : m_(&m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };

 private:
  bool locked_ = false;
  WaiterList waiters_;
};

}  // namespace async
