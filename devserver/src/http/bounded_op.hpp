#pragma once
// One operation of a public HTTP connection under a time limit and the
// server's stop: public peers are strangers, and none of them may hold a task
// (and so the server's stop) for longer than its limit.
#include "async/op_deadline.hpp"
#include "core/server_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

namespace devserver {

// Runs the operation `op(token)` starts. Its result, or nothing when the
// limit passed or the server stops first; the operation is cancelled then.
template <class Op>
boost::asio::awaitable<std::optional<async::IoResult>> bounded(StatePtr st, std::chrono::nanoseconds limit, Op op) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (async::withDeadline(async::Clock::now() + limit, std::move(op)) ||
                     st->tasks.stopping().wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() != 0) co_return std::nullopt;
  const async::IoResult done = std::get<0>(r);
  if (done.ec == asio::error::timed_out) co_return std::nullopt;
  co_return done;
}

}  // namespace devserver
