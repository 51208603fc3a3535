#include "transport/connect_race.hpp"

#include "async/socket_conn.hpp"
#include "transport/dial_deadline.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <deque>
#include <exception>
#include <memory>
#include <optional>

namespace velmora {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using socketResult = async::Result<tcp::socket>;

// What the attempts of one dial and the race that runs them share. Touched
// only on the race's strand, so it needs no lock.
struct raceState {
  raceState(asio::any_io_executor strand, std::size_t addresses)
      : wake(strand, async::Clock::time_point::max()), errors(addresses) {}

  void stopAll() {
    for (auto& s : stops) s.emit(asio::cancellation_type::terminal);
  }

  // Every attempt that ends cancels the race's wait on it.
  asio::steady_timer wake;
  std::optional<tcp::socket> winner;
  std::vector<async::Error> errors;  // by position in the dial order
  // One per started attempt; a deque, because a signal must not move while
  // its attempt is bound to it.
  std::deque<asio::cancellation_signal> stops;
  std::size_t running = 0;
  bool failedSinceLastStart = false;
};

async::Error connectError(const tcp::endpoint& ep, const boost::system::error_code& ec) {
  const bool stopped = ec == asio::error::timed_out || ec == asio::error::operation_aborted;
  return async::Error("dial tcp " + async::endpointText(ep) + ": " + (stopped ? "" : "connect: ") + ioErrorText(ec),
                      ec);
}

asio::awaitable<void> attempt(std::shared_ptr<raceState> st, std::size_t index, tcp::endpoint ep,
                              asio::any_io_executor socketEx, async::Clock::time_point until) {
  // A stop that comes before the first step still has to end up as an
  // error value, or the race would wait for this attempt for ever.
  co_await asio::this_coro::throw_if_cancelled(false);
  tcp::socket sock(socketEx);
  auto [ec] = co_await boundedOp(until, [&](auto token) { return sock.async_connect(ep, std::move(token)); });
  --st->running;
  if (ec) {
    st->errors[index] = connectError(ep, ec);
    st->failedSinceLastStart = true;
  } else if (!st->winner) {
    st->winner.emplace(std::move(sock));
  }
  // A connection that came second closes here, on the strand that owns it.
  st->wake.cancel();
}

async::Clock::time_point attemptDeadline(async::Clock::time_point now, async::Clock::time_point deadline,
                                         std::size_t addressesLeft, const tcpDialPacing& pacing) {
  if (deadline == async::kNoDeadline) return async::kNoDeadline;
  return now + attemptTimeLimit(deadline - now, addressesLeft, pacing.minAttemptTime);
}

void startAttempt(const std::shared_ptr<raceState>& st, asio::any_io_executor strand, std::size_t index,
                  tcp::endpoint ep, asio::any_io_executor socketEx, async::Clock::time_point until) {
  auto& stop = st->stops.emplace_back();
  ++st->running;
  st->failedSinceLastStart = false;
  // The completion handler holds the state, and with it the stop signal the
  // attempt is bound to, until the attempt's coroutine is gone.
  asio::co_spawn(strand, attempt(st, index, ep, std::move(socketEx), until),
                 asio::bind_cancellation_slot(stop.slot(), [st](std::exception_ptr) {}));
}

socketResult firstError(const raceState& st) {
  for (const auto& err : st.errors) {
    if (err) return err;
  }
  return async::Error("dial tcp: no address was tried");
}

// Runs on a strand of its own; co_spawn needs a default-constructible
// result, hence the optional.
asio::awaitable<std::optional<socketResult>> race(asio::any_io_executor socketEx, std::vector<tcp::endpoint> order,
                                                  async::Clock::time_point deadline, tcpDialPacing pacing) {
  // A cancelled dial still stops its attempts and waits for them.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto strand = co_await asio::this_coro::executor;
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  auto st = std::make_shared<raceState>(strand, order.size());
  const bool staggered = hasBothFamilies(order);
  std::size_t next = 0;
  async::Clock::time_point lastStart{};
  bool stopping = false;
  for (;;) {
    if (!stopping && (st->winner || cs.cancelled() != asio::cancellation_type::none)) {
      stopping = true;
      st->stopAll();
    }
    const auto now = async::Clock::now();
    const bool more = !stopping && next < order.size() && (deadline == async::kNoDeadline || now < deadline);
    const bool fallbackDue = staggered && now >= lastStart + pacing.fallbackDelay;
    if (more && (st->running == 0 || st->failedSinceLastStart || fallbackDue)) {
      startAttempt(st, strand, next, order[next], socketEx,
                   attemptDeadline(now, deadline, order.size() - next, pacing));
      lastStart = now;
      ++next;
      continue;
    }
    if (st->running == 0) break;
    st->wake.expires_at(more && staggered ? lastStart + pacing.fallbackDelay : async::Clock::time_point::max());
    co_await st->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (st->winner) co_return socketResult(std::move(*st->winner));
  co_return firstError(*st);
}

}  // namespace

asio::awaitable<socketResult> connectFirst(asio::any_io_executor socketEx, std::vector<tcp::endpoint> order,
                                           async::Clock::time_point deadline, tcpDialPacing pacing) {
  // The attempts and the race share state without locks; a strand keeps
  // them apart whatever executor the caller runs on, and it runs within
  // `socketEx`, so every socket is still used and closed on its own
  // executor.
  auto strand = asio::make_strand(socketEx);
  auto [ep, result] = co_await asio::co_spawn(strand, race(socketEx, std::move(order), deadline, pacing),
                                              asio::as_tuple(asio::use_awaitable));
  if (ep) std::rethrow_exception(ep);
  co_return std::move(*result);
}

}  // namespace velmora
