/*
 * Unlocking hands the mutex to the longest waiter, if any.
 */
#include "async/async_mutex.hpp"

namespace async {

void AsyncMutex::unlock() {
  // With a waiter parked, locked_ stays true across the hand-over.
  waiters_.wakeOne([this] { locked_ = false; });
}

}  // namespace async
