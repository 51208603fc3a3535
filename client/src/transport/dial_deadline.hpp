#pragma once
// Bounds the steps of a dial (name lookup, connect, handshakes) by one
// absolute deadline and by the cancellation of the coroutine that awaits the
// dial, so a caller can abandon it by cancelling, for example by racing it
// against a signal with `||`.
#include "async/error.hpp"
#include "async/stream_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string>
#include <tuple>
#include <type_traits>

namespace velmora {

using dialResult = async::Result<async::StreamConnPtr>;

// Runs a dial's body in the caller's coroutine, whose executor the new
// connection lives on; the caller's cancellation reaches the body, which
// reports it as an error value.
boost::asio::awaitable<dialResult> runDial(boost::asio::awaitable<dialResult> body);

// Awaits `dial` with the caller's cancellation cut off, for dials that must
// run to their own end or deadline.
boost::asio::awaitable<dialResult> withoutCancellation(boost::asio::awaitable<dialResult> dial);

// The short, lower-case text of an I/O error as the dial errors show it:
// "i/o timeout" for a deadline, "operation was canceled" for a cancelled dial.
std::string ioErrorText(const boost::system::error_code& ec);

namespace detail {

enum class dialStop { none, deadline, cancelled };

// Shared with the timer and the cancellation handler, which may fire after
// the awaiting frame has moved on.
struct boundState {
  boost::asio::cancellation_signal sig;
  dialStop stop = dialStop::none;
  bool finished = false;
  void halt(dialStop why) {
    if (finished || stop != dialStop::none) return;
    stop = why;
    sig.emit(boost::asio::cancellation_type::terminal);
  }
};

using boundToken = boost::asio::cancellation_slot_binder<boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>,
                                                         boost::asio::cancellation_slot>;

template <class Tuple>
Tuple failedWith(boost::system::error_code ec) {
  Tuple t{};
  std::get<0>(t) = ec;
  return t;
}

template <class Tuple, class Start>
boost::asio::awaitable<Tuple> boundedOpImpl(async::Clock::time_point deadline, Start start) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return failedWith<Tuple>(asio::error::operation_aborted);
  if (deadline != async::kNoDeadline && async::Clock::now() >= deadline) {
    co_return failedWith<Tuple>(asio::error::timed_out);
  }
  auto st = std::make_shared<boundState>();
  auto outer = cs.slot();
  if (outer.is_connected()) outer.assign([st](asio::cancellation_type) { st->halt(dialStop::cancelled); });
  asio::steady_timer timer(ex);
  if (deadline != async::kNoDeadline) {
    timer.expires_at(deadline);
    timer.async_wait([st](boost::system::error_code ec) {
      if (!ec) st->halt(dialStop::deadline);
    });
  }
  Tuple result = co_await start(asio::bind_cancellation_slot(st->sig.slot(), asio::as_tuple(asio::use_awaitable)));
  st->finished = true;
  timer.cancel();
  if (outer.is_connected()) outer.clear();
  auto& ec = std::get<0>(result);
  if (ec && st->stop == dialStop::deadline) ec = asio::error::timed_out;
  if (ec && st->stop == dialStop::cancelled) ec = asio::error::operation_aborted;
  co_return result;
}

}  // namespace detail

// Runs the operation that `start(token)` begins until it completes,
// `deadline` passes (its error becomes timed_out) or the awaiting coroutine
// is cancelled (operation_aborted). Returns the operation's completion
// values as a tuple, error code first. Await it on the executor of the I/O
// objects the operation uses.
template <class Start>
auto boundedOp(async::Clock::time_point deadline, Start start) {
  using Awaitable = std::invoke_result_t<Start&, detail::boundToken>;
  using Tuple = typename Awaitable::value_type;
  return detail::boundedOpImpl<Tuple>(deadline, std::move(start));
}

}  // namespace velmora
