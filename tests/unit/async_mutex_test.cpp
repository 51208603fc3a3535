// The lock that keeps control messages whole: holders must never overlap,
// even across awaits and threads, and a waiter that gives up must neither
// get the lock later nor block the ones behind it.
#include "async/async_mutex.hpp"
#include "run_coro.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

using testsupport::pauseFor;

TEST(AsyncMutex, HoldersNeverOverlapAcrossThreads) {
  asio::io_context ioc;
  async::AsyncMutex mu;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  constexpr int kTasks = 16;
  constexpr int kRounds = 20;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(asio::make_strand(ioc), [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto [ec] = co_await mu.lock(asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(ec);
        async::AsyncMutex::Guard held(mu);
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // hold across a suspension
        inside.fetch_sub(1);
      }
      done.fetch_add(1);
    }, asio::detached);
  }
  std::thread other([&] { ioc.run_for(5s); });
  ioc.run_for(5s);
  other.join();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(AsyncMutex, ServesInArrivalOrderAndSkipsCancelledWaiters) {
  asio::io_context ioc;
  async::AsyncMutex mu;
  std::vector<int> order;
  bool cancelledGotLock = false;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    co_await mu.lock(asio::use_awaitable);
    auto ex = co_await asio::this_coro::executor;
    for (int i = 1; i <= 3; ++i) {
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        if (i == 2) {
          // Gives up before the lock is free.
          auto r = co_await (mu.lock(asio::as_tuple(asio::use_awaitable)) || pauseFor(5ms));
          if (r.index() == 0) cancelledGotLock = true;
          co_return;
        }
        co_await mu.lock(asio::use_awaitable);
        async::AsyncMutex::Guard held(mu);
        order.push_back(i);
      }, asio::detached);
      co_await asio::post(ex, asio::use_awaitable);  // let it queue in this order
    }
    co_await pauseFor(20ms);
    mu.unlock();
  }, asio::detached);
  ioc.run_for(2s);
  EXPECT_FALSE(cancelledGotLock);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  // Free again afterwards.
  bool relocked = false;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    co_await mu.lock(asio::use_awaitable);
    relocked = true;
    mu.unlock();
  }, asio::detached);
  ioc.restart();
  ioc.run_for(1s);
  EXPECT_TRUE(relocked);
}

}  // namespace
