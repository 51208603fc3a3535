#pragma once
// Runs one test coroutine on `ioc` until it finishes (or the limit passes,
// which fails the test), rethrowing what it threw. Other work left on `ioc`
// stays queued for the next run.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>

namespace testsupport {

template <class F>
void runCoro(boost::asio::io_context& ioc, F f, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  bool finished = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        co_await f();
        finished = true;
      },
      [&](std::exception_ptr e) {
        failure = e;
        // Background tasks (keep-alives, servers' sessions) may outlive the
        // test coroutine; they must not hold the test up to the limit.
        ioc.stop();
      });
  ioc.run_for(limit);
  ioc.restart();
  if (failure) std::rethrow_exception(failure);
  EXPECT_TRUE(finished) << "test coroutine did not finish within " << limit.count() << " ms";
}

inline boost::asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Like sleepFor, but a cancelled pause just ends early instead of throwing.
inline boost::asio::awaitable<void> pauseFor(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Polls `pred` every few milliseconds without holding up the loop the
// script runs on; false when it still fails after `limit`.
template <class Pred>
boost::asio::awaitable<bool> pollUntil(std::chrono::milliseconds limit, Pred pred) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await sleepFor(std::chrono::milliseconds(5));
  }
  co_return true;
}

}  // namespace testsupport
