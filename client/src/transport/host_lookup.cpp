/*
 * Resolves a host through the system resolver while the calling coroutine waits no longer than its
 * deadline. The resolver's handler fills a shared state and closes its signal; the coroutine wakes
 * on that signal or on the deadline, then turns the state into endpoints or an error.
 */
#include "transport/host_lookup.hpp"

#include "async/signal.hpp"
#include "async/conn_errors.hpp"
#include "async/op_deadline.hpp"

#include <memory>

namespace velmora {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The lookup runs on the resolver's own thread and cannot be interrupted, so
// it reports into shared state; a dial that gives up leaves it behind.
struct lookupState {
  async::Signal done;
  boost::system::error_code ec;
  tcp::resolver::results_type results;
};

std::string lookupErrorText(const boost::system::error_code& ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) return "no such host";
  return async::ioErrorText(ec);
}

}  // namespace

asio::awaitable<lookupResult> systemLookup(std::string host, std::uint16_t port, async::Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<lookupState>();
  auto resolver = std::make_shared<tcp::resolver>(ex);
  // The handler holds both the state and the resolver, so they outlive a coroutine that has
  // already given up.
  resolver->async_resolve(host, std::to_string(port), [st, resolver](boost::system::error_code rec, auto results) {
    st->ec = rec;
    st->results = std::move(results);
    // Closed last, so a woken waiter finds the error and the results in place.
    st->done.close();
  });
  const auto waited =
      co_await async::withDeadline(deadline, [&](auto token) { return st->done.wait(std::move(token)); });
  const boost::system::error_code wec = waited.ec;
  // This error belongs to the wait, not to the lookup, whose own outcome is in st->ec and may not
  // be set yet.
  if (wec) {
    resolver->cancel();
    co_return async::Error(async::ioErrorText(wec), wec);
  }
  if (st->ec) co_return async::Error(lookupErrorText(st->ec), st->ec);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : st->results) endpoints.push_back(entry.endpoint());
  // A lookup that succeeds without addresses is made an error, so success means at least one
  // endpoint to dial.
  if (endpoints.empty()) co_return async::Error("no such host");
  co_return endpoints;
}

}  // namespace velmora
