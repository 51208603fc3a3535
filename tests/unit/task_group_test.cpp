// The group that every tear-down joins: a join that returns while a task
// still runs, or a task that starts after the group closed, is a
// use-after-free at exit; a join that never returns is a hang.
#include "async/io_pool.hpp"
#include "async/task_group.hpp"
#include "run_coro.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testsupport::runCoro;
using testsupport::sleepFor;

TEST(TaskGroup, JoinWaitsForEveryTaskAndForTheChildrenTheyStart) {
  asio::io_context ioc;
  async::TaskGroup group;
  std::atomic<int> ended{0};
  bool childEnded = false;
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 1; i <= 3; ++i) {
      EXPECT_TRUE(group.spawn(ex, [&, i]() -> asio::awaitable<void> {
        co_await sleepFor(std::chrono::milliseconds(i * 5));
        ++ended;
      }));
    }
    // The parent ends at once; its child runs on well after it.
    group.spawn(ex, [&]() -> asio::awaitable<void> {
      group.spawn(ex, [&]() -> asio::awaitable<void> {
        co_await sleepFor(40ms);
        childEnded = true;
      });
      co_return;
    });
    co_await sleepFor(20ms);
    EXPECT_EQ(group.size(), 1);  // the sleepers and the parent are gone, the child is not
    group.close();
    co_await group.join(asio::use_awaitable);
    EXPECT_EQ(ended.load(), 3);
    EXPECT_TRUE(childEnded);
    EXPECT_EQ(group.size(), 0);
  });
}

// A task that throws must still give its count back, or every later join
// hangs; its neighbours run on, and the exception is told once, not lost.
TEST(TaskGroup, TaskThatThrowsEndsAloneIsUncountedAndLogged) {
  asio::io_context ioc;
  std::vector<std::string> logged;
  async::TaskGroup group([&](std::string_view line) { logged.emplace_back(line); });
  bool neighbourEnded = false;
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    group.spawn(ex, [&]() -> asio::awaitable<void> {
      co_await sleepFor(5ms);
      throw std::runtime_error("task failed");
    });
    group.spawn(ex, [&]() -> asio::awaitable<void> {
      co_await sleepFor(20ms);
      neighbourEnded = true;
    });
    group.close();
    co_await group.join(asio::use_awaitable);
    EXPECT_TRUE(neighbourEnded);
    EXPECT_EQ(group.size(), 0);
  });
  EXPECT_EQ(logged, std::vector<std::string>{"task ended by an exception: task failed"});
}

TEST(TaskGroup, ClosedGroupRefusesWithoutStartingOrCounting) {
  asio::io_context ioc;
  async::TaskGroup group;
  bool ran = false;
  group.close();
  EXPECT_TRUE(group.closed());
  EXPECT_FALSE(group.spawn(ioc.get_executor(), [&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  }));
  EXPECT_EQ(group.size(), 0);
  runCoro(ioc, [&]() -> asio::awaitable<void> { co_await group.join(asio::use_awaitable); });
  EXPECT_FALSE(ran);
}

TEST(TaskGroup, StopSignalWakesEveryWatcher) {
  asio::io_context ioc;
  async::TaskGroup group;
  int woken = 0;
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) {
      group.spawn(ex, [&]() -> asio::awaitable<void> {
        co_await group.stopping().wait(asio::use_awaitable);
        ++woken;
      });
    }
    co_await sleepFor(5ms);
    EXPECT_EQ(woken, 0);
    EXPECT_FALSE(group.stopRequested());
    group.stop();
    EXPECT_TRUE(group.stopRequested());
    EXPECT_TRUE(group.closed());
    auto joined = co_await (group.join(asio::use_awaitable) || sleepFor(1s));
    EXPECT_EQ(joined.index(), 0u);
    EXPECT_EQ(woken, 3);
  });
}

TEST(TaskGroup, JoinIsCancellable) {
  asio::io_context ioc;
  async::TaskGroup group;
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    group.spawn(ex, [&]() -> asio::awaitable<void> { co_await group.stopping().wait(asio::use_awaitable); });
    auto raced = co_await (group.join(asio::use_awaitable) || sleepFor(10ms));
    EXPECT_EQ(raced.index(), 1u);
    group.stop();
    co_await group.join(asio::use_awaitable);
  });
}

TEST(TaskGroup, TasksRunOnTheLoopsTheyWereGiven) {
  async::IoPool pool(3);
  pool.start();
  async::TaskGroup group;
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 6; ++i) {
    group.spawn(pool.next(), [&]() -> asio::awaitable<void> {
      co_await sleepFor(5ms);
      std::lock_guard g(mu);
      threads.insert(std::this_thread::get_id());
    });
  }
  group.close();
  ASSERT_TRUE(group.joinFor(5s));
  EXPECT_EQ(threads.size(), 3u);
  pool.stop();
}

// Tasks on several loops, spawned from several threads while another
// thread closes the group: every spawn that was accepted runs and is
// joined, every one refused never runs.
TEST(TaskGroup, SpawnsRacingCloseAcrossLoopsAreCountedExactly) {
  for (int round = 0; round < 20; ++round) {
    async::IoPool pool(3);
    pool.start();
    async::TaskGroup group;
    std::atomic<int> accepted{0}, started{0}, ended{0};
    auto spawner = [&] {
      for (int i = 0; i < 200; ++i) {
        const bool ok = group.spawn(pool.next(), [&]() -> asio::awaitable<void> {
          ++started;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          ++ended;
        });
        if (ok) ++accepted;
      }
    };
    std::thread a(spawner), b(spawner);
    std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
    group.close();
    a.join();
    b.join();
    ASSERT_TRUE(group.joinFor(5s));
    EXPECT_EQ(group.size(), 0);
    EXPECT_EQ(started.load(), accepted.load());
    EXPECT_EQ(ended.load(), accepted.load());
    pool.stop();
  }
}

TEST(TaskGroup, JoinForGivesUpWhileATaskRuns) {
  async::IoPool pool(1);
  pool.start();
  async::TaskGroup group;
  group.spawn(pool.next(), [&]() -> asio::awaitable<void> { co_await group.stopping().wait(asio::use_awaitable); });
  EXPECT_FALSE(group.joinFor(20ms));
  group.stop();
  EXPECT_TRUE(group.joinFor(5s));
  pool.stop();
}

}  // namespace
