/*
 * Moves handlers out under the mutex and resumes them after unlocking, so resumed code may take
 * the lock again.
 */
#include "async/waiter_list.hpp"

#include <vector>

namespace async {

void WaiterList::cancelWaiter(State& state, std::uint64_t id) {
  Handler h;
  {
    std::lock_guard g(state.mu);
    for (auto it = state.entries.begin(); it != state.entries.end(); ++it) {
      if (it->id == id) {
        h = std::move(it->handler);
        state.entries.erase(it);
        break;
      }
    }
  }
  // h stays empty when no entry has this id, for instance because wakeAll took it first.
  if (h) h->resume(boost::asio::error::operation_aborted);
}

void WaiterList::wakeAll() {
  std::vector<Handler> woken;
  {
    std::lock_guard g(state_->mu);
    for (auto& e : state_->entries) woken.push_back(std::move(e.handler));
    state_->entries.clear();
  }
  for (auto& h : woken) h->resume({});
}

}  // namespace async
