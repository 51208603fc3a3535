#include "transport/tcp_dial.hpp"

#include "async/conn_errors.hpp"
#include "async/op_deadline.hpp"
#include "async/socket_conn.hpp"
#include "platform/tcp_options.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <charconv>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace velmora {

namespace asio = boost::asio;
using asio::ip::tcp;


async::Result<hostPort> splitHostPort(std::string_view addr) {
  std::string_view host;
  std::string_view rest;
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    if (close == std::string_view::npos) return async::Error("missing ']' in address");
    host = addr.substr(1, close - 1);
    rest = addr.substr(close + 1);
    if (rest.empty()) return async::Error("missing port in address");
    if (rest.front() != ':') return async::Error("unexpected text after ']' in address");
    rest.remove_prefix(1);
  } else {
    const auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return async::Error("missing port in address");
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return async::Error("too many colons in address");
    rest = addr.substr(colon + 1);
  }
  return hostPort{std::string(host), std::string(rest)};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}


std::vector<tcp::endpoint> dialOrder(const std::vector<tcp::endpoint>& addrs) {
  if (addrs.empty()) return {};
  const bool leadIsV6 = addrs.front().address().is_v6();
  std::vector<tcp::endpoint> lead, other;
  for (const auto& ep : addrs) (ep.address().is_v6() == leadIsV6 ? lead : other).push_back(ep);
  std::vector<tcp::endpoint> order;
  order.reserve(addrs.size());
  for (std::size_t i = 0; i < lead.size() || i < other.size(); ++i) {
    if (i < lead.size()) order.push_back(lead[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
  return order;
}

bool hasBothFamilies(const std::vector<tcp::endpoint>& addrs) {
  return std::any_of(addrs.begin(), addrs.end(), [](const tcp::endpoint& ep) { return ep.address().is_v4(); }) &&
         std::any_of(addrs.begin(), addrs.end(), [](const tcp::endpoint& ep) { return ep.address().is_v6(); });
}

std::chrono::nanoseconds attemptTimeLimit(std::chrono::nanoseconds remaining, std::size_t addressesLeft,
                                          std::chrono::nanoseconds minimum) {
  if (remaining <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  if (addressesLeft <= 1) return remaining;
  const auto share = remaining / static_cast<std::int64_t>(addressesLeft);
  if (share >= minimum) return share;
  return std::min(minimum, remaining);
}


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
  return async::Error(
      "dial tcp " + async::endpointText(ep) + ": " + (stopped ? "" : "connect: ") + async::ioErrorText(ec), ec);
}

asio::awaitable<void> attempt(std::shared_ptr<raceState> st, std::size_t index, tcp::endpoint ep,
                              asio::any_io_executor socketEx, async::Clock::time_point until) {
  // A stop that comes before the first step still has to end up as an
  // error value, or the race would wait for this attempt for ever.
  co_await asio::this_coro::throw_if_cancelled(false);
  tcp::socket sock(socketEx);
  const auto connected =
      co_await async::withDeadline(until, [&](auto token) { return sock.async_connect(ep, std::move(token)); });
  const boost::system::error_code ec = connected.ec;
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

// The one attempt of a host with a single address: nothing to race, so it
// runs in the caller's coroutine.
asio::awaitable<socketResult> connectOnly(asio::any_io_executor socketEx, tcp::endpoint ep,
                                          async::Clock::time_point deadline) {
  tcp::socket sock(socketEx);
  const auto connected =
      co_await async::withDeadline(deadline, [&](auto token) { return sock.async_connect(ep, std::move(token)); });
  if (connected.ec) co_return connectError(ep, connected.ec);
  co_return socketResult(std::move(sock));
}

}  // namespace

asio::awaitable<socketResult> connectFirst(asio::any_io_executor socketEx, std::vector<tcp::endpoint> order,
                                           async::Clock::time_point deadline, tcpDialPacing pacing) {
  if (order.size() == 1) {
    auto only = co_await connectOnly(std::move(socketEx), order.front(), deadline);
    co_return only;
  }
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

asio::awaitable<async::Result<tcp::socket>> dialTCP(std::string addr, async::Clock::time_point deadline,
                                                    tcpDialOptions options) {
  auto ex = co_await asio::this_coro::executor;
  const std::string prefix = "dial tcp " + addr + ": ";
  auto hp = splitHostPort(addr);
  if (!hp) co_return async::Error(prefix + hp.error().text());
  std::uint16_t port = 0;
  {
    const auto& p = hp->port;
    auto [end, err] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (p.empty() || err != std::errc() || end != p.data() + p.size()) {
      co_return async::Error(prefix + "invalid port \"" + p + "\"");
    }
  }

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(hp->host, ec);
  if (!ec) {
    endpoints.emplace_back(ip, port);
  } else {
    auto found = co_await options.lookup(hp->host, port, deadline);
    if (!found) co_return async::Error::wrap(prefix + "lookup " + hp->host, found.error());
    endpoints = std::move(*found);
    if (endpoints.empty()) co_return async::Error(prefix + "lookup " + hp->host + ": no such host");
  }

  auto sock = co_await connectFirst(ex, dialOrder(endpoints), deadline, options.pacing);
  if (sock && options.deadPath.count() > 0) {
    setServerTCPOpts(*sock, options.deadPath);
  } else if (sock) {
    tuneTCPSocket(*sock, kKeepAlivePeriod);
  }
  co_return std::move(sock);
}

}  // namespace velmora
