#pragma once
// Read or write deadline of one connection, with socket semantics: a time
// stored on the connection and a watchdog timer that cancels the pending
// operations when the time passes. They then report timed_out. Several
// operations may wait under one deadline at once (datagram writes from
// several tasks); each is covered until it completes.
//
// Thread safety: used only on the owning connection's executor.
#include "async/stream_conn.hpp"

#include "async/tuple_token.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>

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

  struct Unchanged {
    IoResult operator()(IoResult r) const { return r; }
  };

  // Runs `op(handler)` under this deadline and completes `token` with
  // (error_code, size_t). `op` starts one asynchronous operation that
  // completes with (error_code, size_t), or with (error_code) alone as a
  // readiness wait does. Cancelling `token`'s handler cancels the operation.
  template <class Op, class Token>
  auto async_run(Op op, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, Op op) { start(std::move(op), std::move(handler)); }, token, std::move(op));
  }

  // As async_run for a completion handler, with `finish(IoResult)` mapping
  // the result (a connection's own errors) before the handler sees it.
  template <class Op, class Handler, class Finish = Unchanged>
  void start(Op op, Handler handler, Finish finish = {}) {
    namespace asio = boost::asio;
    if (passed()) {
      const IoResult r = finish(IoResult{asio::error::timed_out, 0});
      asio::post(timer_.get_executor(), asio::append(std::move(handler), r.ec, r.bytes));
      return;
    }
    Waiting* w = take();
    // Cancelling the caller (a race, a tear-down) still cancels the op.
    auto outer = asio::get_associated_cancellation_slot(handler);
    if (outer.is_connected()) outer.assign([w](asio::cancellation_type t) { w->sig.emit(t); });
    link(*w);
    if (when_ != kNoDeadline) arm();
    // The operation completes on the connection's executor, where its
    // caller runs. Left to a type-erased handler's own executor, every
    // socket operation would allocate to track work on it.
    op(asio::bind_cancellation_slot(
        w->sig.slot(), asio::bind_executor(timer_.get_executor(), Done<Handler, Finish>{this, w, owner_.lock(),
                                                                                         std::move(handler),
                                                                                         std::move(finish)})));
  }

  // The same, awaited with errors as values.
  template <class Op>
  boost::asio::awaitable<IoResult> run(Op op) {
    auto [ec, n] = co_await async_run(std::move(op), kTok);
    co_return IoResult{ec, n};
  }

  // The completion of an operation run under the deadline; takes the
  // handler's allocator, and its executor where start does not bind one.
  template <class Handler, class Finish>
  struct Done {
    OpDeadline* dl;
    void* waiting;
    std::shared_ptr<void> keep;  // the owner, so `dl` outlives the operation
    Handler handler;
    Finish finish;

    void operator()(boost::system::error_code ec, std::size_t n = 0) {
      auto outer = boost::asio::get_associated_cancellation_slot(handler);
      if (outer.is_connected()) outer.clear();
      dl->finished(static_cast<Waiting*>(waiting));
      if (ec == boost::asio::error::operation_aborted && dl->passed()) ec = boost::asio::error::timed_out;
      const IoResult r = finish(IoResult{ec, n});
      std::move(handler)(r.ec, r.bytes);
    }
  };

 private:
  // One operation in flight, from its start to its completion.
  struct Waiting {
    boost::asio::cancellation_signal sig;
    Waiting* prev = nullptr;
    Waiting* next = nullptr;
  };
  // Recycled per thread, for the rare operation beside the usual one.
  using WaitingAlloc = boost::asio::recycling_allocator<Waiting>;

  // A connection runs one operation at a time in each direction, so the
  // node kept here serves nearly every one.
  Waiting* take() {
    if (!ownBusy_) {
      ownBusy_ = true;
      return &own_;
    }
    return new (WaitingAlloc().allocate(1)) Waiting();
  }

  void finished(Waiting* w) {
    unlink(*w);
    if (w == &own_) {
      // The finished operation's handler must not be cancelled by a later
      // one's start before that one has put its own in place.
      own_.sig.slot().clear();
      own_.prev = own_.next = nullptr;
      ownBusy_ = false;
    } else {
      w->~Waiting();
      WaitingAlloc().deallocate(w, 1);
    }
    // A watchdog left waiting would keep its executor busy until the old
    // deadline passed, long after the operation and perhaps the connection.
    if (!waiting_) disarm();
  }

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
  Waiting own_;
  bool ownBusy_ = false;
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

// An operation's completion runs on its handler's executor and allocates
// with its allocator.
template <template <class, class> class Associator, class Handler, class Finish, class DefaultCandidate>
struct boost::asio::associator<Associator, async::OpDeadline::Done<Handler, Finish>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const async::OpDeadline::Done<Handler, Finish>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const async::OpDeadline::Done<Handler, Finish>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};
