#pragma once
// Read or write deadline of one connection, with socket semantics: a time
// stored on the connection and a watchdog timer that cancels the pending
// operations when the time passes. They then report timed_out. Several
// operations may wait under one deadline at once (datagram writes from
// several tasks); each is covered until it completes.
//
// Thread safety: used only on the owning connection's executor.
#include "async/stream_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <tuple>

namespace async {

class OpDeadline {
 public:
  explicit OpDeadline(boost::asio::any_io_executor ex) : timer_(std::move(ex)) {}

  // `owner` keeps the watchdog from touching a connection that is gone.
  void setOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  void set(Clock::time_point t) {
    when_ = t;
    if (waiting_) {
      arm();
    } else if (t == kNoDeadline) {
      disarm();
    }
  }
  Clock::time_point when() const { return when_; }
  bool passed() const { return when_ != kNoDeadline && Clock::now() >= when_; }
  // Some operation is waiting under this deadline.
  bool busy() const { return waiting_ != nullptr; }

  // Runs `op(token)` under this deadline. `op` starts one asynchronous
  // operation that completes with (error_code, size_t), or with
  // (error_code) alone as a readiness wait does.
  template <class Op>
  boost::asio::awaitable<IoResult> run(Op op) {
    namespace asio = boost::asio;
    if (passed()) co_return IoResult{asio::error::timed_out, 0};
    Waiting self;
    // Cancelling the calling coroutine (a race, a tear-down) still cancels the op.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    auto outer = state.slot();
    if (outer.is_connected()) outer.assign([&self](asio::cancellation_type t) { self.sig.emit(t); });
    link(self);
    if (when_ != kNoDeadline) arm();
    auto done =
        co_await op(asio::bind_cancellation_slot(self.sig.slot(), asio::as_tuple(asio::use_awaitable)));
    boost::system::error_code ec = std::get<0>(done);
    std::size_t n = 0;
    if constexpr (std::tuple_size_v<decltype(done)> > 1) n = std::get<1>(done);
    unlink(self);
    // A watchdog left waiting would keep its executor busy until the old
    // deadline passed, long after the operation and perhaps the connection.
    if (!waiting_) disarm();
    if (outer.is_connected()) outer.clear();
    if (ec == asio::error::operation_aborted && passed()) ec = asio::error::timed_out;
    co_return IoResult{ec, n};
  }

 private:
  // One operation in flight; lives in its run() frame.
  struct Waiting {
    boost::asio::cancellation_signal sig;
    Waiting* prev = nullptr;
    Waiting* next = nullptr;
  };

  void link(Waiting& w) {
    w.next = waiting_;
    if (waiting_) waiting_->prev = &w;
    waiting_ = &w;
  }
  void unlink(Waiting& w) {
    if (w.prev) w.prev->next = w.next;
    if (w.next) w.next->prev = w.prev;
    if (waiting_ == &w) waiting_ = w.next;
  }

  void disarm() {
    if (!armed_) return;
    armed_ = false;
    timer_.cancel();
  }

  void arm() {
    if (when_ == kNoDeadline) {
      disarm();
      return;
    }
    armed_ = true;
    timer_.expires_at(when_);
    timer_.async_wait([this, owner = owner_](boost::system::error_code ec) {
      if (ec) return;  // re-armed or connection gone: `this` may be dead
      auto alive = owner.lock();
      if (!alive) return;
      if (!passed()) return;
      // Cancelling never completes an operation inline (its handler is
      // posted), so the list holds still while it is walked.
      for (Waiting* w = waiting_; w; w = w->next) w->sig.emit(boost::asio::cancellation_type::terminal);
    });
  }

  boost::asio::steady_timer timer_;
  Clock::time_point when_ = kNoDeadline;
  Waiting* waiting_ = nullptr;  // operations in flight, newest first
  bool armed_ = false;          // the timer has a wait outstanding
  std::weak_ptr<void> owner_;
};

// One operation under an absolute deadline where no connection exists yet to
// keep one (a name lookup, a connect, a handshake): the same watchdog, owned
// by this call. The awaiting coroutine's cancellation, before or during the
// operation, ends it with operation_aborted.
template <class Op>
boost::asio::awaitable<IoResult> withDeadline(Clock::time_point deadline, Op op) {
  namespace asio = boost::asio;
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return IoResult{asio::error::operation_aborted, 0};
  auto watch = std::make_shared<OpDeadline>(co_await asio::this_coro::executor);
  watch->setOwner(watch);
  watch->set(deadline);
  IoResult result = co_await watch->run(std::move(op));
  co_return result;
}

}  // namespace async
