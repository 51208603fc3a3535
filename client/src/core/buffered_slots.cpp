/*
 * Admits requests in two stages, queued and then exchanging, tracked by a pass. queue() charges
 * the queue's counts, exchange() trades that charge for an exchange once one is free, and the
 * pass's destructor gives back whichever it still holds. The counts change under the waiter list's
 * lock.
 */
#include "core/buffered_slots.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace velmora {

namespace asio = boost::asio;

// Clearing the source's owner turns its destructor into a no-op, so the charge is given back once.
bufferedSlots::pass::pass(pass&& o) noexcept : owner_(o.owner_), bytes_(o.bytes_), exchanging_(o.exchanging_) {
  o.owner_ = nullptr;
}

bufferedSlots::pass::~pass() {
  if (!owner_) return;
  if (exchanging_) {
    owner_->endExchange();
  } else {
    owner_->leaveQueue(bytes_);
  }
}

std::optional<bufferedSlots::pass> bufferedSlots::queue(std::size_t bytes) {
  std::lock_guard g(waiters_.mutex());
  // Tested and charged under one lock, so two callers cannot both take the last place. With the
  // default 64 MiB, 60 queued plus 10 is refused.
  if (queuedRequests_ + 1 > bounds_.queuedRequests || queuedBytes_ + bytes > bounds_.queuedBytes) return std::nullopt;
  ++queuedRequests_;
  queuedBytes_ += bytes;
  return pass(this, bytes);
}

asio::awaitable<bool> bufferedSlots::exchange(pass& p, async::Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Both results come back, so an exchange handed over in the same instant
  // as the deadline is seen and given back, never lost.
  auto [order, waited, timed] =
      co_await asio::experimental::make_parallel_group(
          waiters_.wait(
              [this] {
                if (exchanging_ >= bounds_.exchanges) return false;
                ++exchanging_;
                return true;
              },
              asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timed;
  // No exchange was taken: `p` keeps its queue place until it is destroyed.
  if (waited) co_return false;
  leaveQueue(p.bytes_);
  p.bytes_ = 0;
  p.exchanging_ = true;
  // False here means the deadline finished first but an exchange came too; `p` holds it until its
  // destructor gives it back.
  co_return order[0] == 0;
}

std::size_t bufferedSlots::exchanging() {
  std::lock_guard g(waiters_.mutex());
  return exchanging_;
}

std::size_t bufferedSlots::queued() {
  std::lock_guard g(waiters_.mutex());
  return queuedRequests_;
}

void bufferedSlots::endExchange() {
  // With a waiter, the exchange passes straight to it and the count stays.
  waiters_.wakeOne([this] { --exchanging_; });
}

void bufferedSlots::leaveQueue(std::size_t bytes) {
  std::lock_guard g(waiters_.mutex());
  --queuedRequests_;
  queuedBytes_ -= bytes;
}

}  // namespace velmora
