#pragma once
// One operation of a public HTTP connection under a time limit and the
// server's stop: public peers are strangers, and none of them may hold a task
// (and so the server's stop) for longer than its limit.
#include "core/server_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

namespace devserver {

// The operation's result, or nothing when the limit passed or the server
// stops first; the operation is cancelled then.
template <class T>
boost::asio::awaitable<std::optional<T>> bounded(StatePtr st, std::chrono::nanoseconds limit,
                                                 boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                     st->tasks.stopping().wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

}  // namespace devserver
