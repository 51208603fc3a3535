#pragma once
// Runs one coroutine on a loop until everything it started is done; an
// exception escaping it is a finding and ends the run.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>

namespace fuzzing {

inline void runToEnd(boost::asio::io_context& ctx, boost::asio::awaitable<void> work) {
  boost::asio::co_spawn(ctx, std::move(work), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.restart();
  ctx.run();
}

}  // namespace fuzzing
