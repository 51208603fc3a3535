#include "async/async_mutex.hpp"

namespace async {

void AsyncMutex::unlock() {
  std::unique_ptr<Waiter> next;
  {
    std::lock_guard g(state_->mu);
    if (state_->queue.empty()) {
      state_->locked = false;
      return;
    }
    next = std::move(state_->queue.front().waiter);
    state_->queue.pop_front();
  }
  next->resume({});
}

void AsyncMutex::cancelWaiter(State& state, std::uint64_t id) {
  std::unique_ptr<Waiter> w;
  {
    std::lock_guard g(state.mu);
    for (auto it = state.queue.begin(); it != state.queue.end(); ++it) {
      if (it->id == id) {
        w = std::move(it->waiter);
        state.queue.erase(it);
        break;
      }
    }
  }
  if (w) w->resume(boost::asio::error::operation_aborted);
}

}  // namespace async
