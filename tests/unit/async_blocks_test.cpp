// The small concurrency pieces every task leans on: a lost wake-up here
// would hang a tear-down, so each is driven through its races.
#include "async/latest_queue.hpp"
#include "run_coro.hpp"
#include "async/once_flag.hpp"
#include "async/op_deadline.hpp"
#include "async/signal.hpp"
#include "async/worker_counter.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Runs `f` as a coroutine on a fresh context until everything settles.
template <class F>
void runCoro(F f, int threads = 1) {
  asio::io_context ioc;
  bool finished = false;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    co_await f();
    // Reached only if `f` ran to its end; a coroutine still parked leaves the flag false and the
    // test fails.
    finished = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  std::vector<std::thread> extra;
  // The calling thread is one of the `threads`, so the loop starts at 1 and the default adds none.
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { ioc.run(); });
  ioc.run_for(5s);
  for (auto& t : extra) t.join();
  EXPECT_TRUE(finished);
}

using testsupport::sleepFor;

}  // namespace

TEST(Signal, WakesWaitersBeforeAndAfterClose) {
  runCoro([]() -> asio::awaitable<void> {
    async::Signal sig;
    int woken = 0;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        co_await sig.wait(asio::use_awaitable);
        ++woken;
      }, asio::detached);
    }
    // Gives the three coroutines time to start and park; without it close() could come first and
    // the test would miss the wake-up of parked waiters.
    co_await sleepFor(5ms);
    EXPECT_EQ(woken, 0);
    EXPECT_TRUE(sig.close());
    // Only the call that closes the signal returns true.
    EXPECT_FALSE(sig.close());
    co_await sleepFor(5ms);
    EXPECT_EQ(woken, 3);
    co_await sig.wait(asio::use_awaitable);  // already closed: no park
  });
}

TEST(Signal, LosingRaceBranchLeavesNoWaiter) {
  runCoro([]() -> asio::awaitable<void> {
    async::Signal sig;
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    // The timer wins with index 1. The operator cancels the losing wait and lets it finish before
    // it returns, so close() below finds the branch already gone.
    auto r = co_await (sig.wait(asio::as_tuple(asio::use_awaitable)) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(r.index(), 1u);
    sig.close();  // must not resume the cancelled branch
    co_await sleepFor(2ms);
  });
}

TEST(Signal, CloseFromAnotherThreadWakesEveryWaiter) {
  // Whether close() comes before or after the wait parks varies from run to run, so many rounds
  // give both orders a chance.
  for (int round = 0; round < 50; ++round) {
    runCoro([]() -> asio::awaitable<void> {
      async::Signal sig;
      std::thread closer([&] { sig.close(); });
      co_await sig.wait(asio::use_awaitable);
      // The thread holds a reference to `sig`, so it must end before the signal leaves scope.
      closer.join();
    }, 2);
  }
}

TEST(WorkerCounter, WaitEndsWhenLastWorkerLeaves) {
  runCoro([]() -> asio::awaitable<void> {
    async::WorkerCounter workers;
    auto ex = co_await asio::this_coro::executor;
    co_await workers.wait(asio::use_awaitable);  // zero: immediate
    for (int i = 1; i <= 3; ++i) {
      // Counted before the spawn, not inside the worker: the coroutines haven't run yet when
      // count() is read below, and a wait at zero would end at once.
      workers.add();
      asio::co_spawn(ex, [&workers, i]() -> asio::awaitable<void> {
        async::WorkerGuard g(workers);
        // The workers leave after about 3, 6 and 9 ms, so the wait has to outlast the first two.
        co_await sleepFor(std::chrono::milliseconds(i * 3));
      }, asio::detached);
    }
    EXPECT_EQ(workers.count(), 3);
    co_await workers.wait(asio::use_awaitable);
    EXPECT_EQ(workers.count(), 0);
  });
}

TEST(LatestQueue, SendNeverWaitsAndKeepsNewest) {
  async::LatestQueue<int> q;
  EXPECT_FALSE(q.tryReceive());
  q.send(1);
  q.send(2);
  // The 2 replaced the unread 1, and taking it empties the queue.
  EXPECT_EQ(q.tryReceive(), 2);
  EXPECT_FALSE(q.tryReceive());
  runCoro([&]() -> asio::awaitable<void> {
    std::thread producer([&] { q.send(7); });
    // Waiting only reports that a value is there; tryReceive() takes it out.
    co_await q.waitReady(asio::use_awaitable);
    producer.join();
    EXPECT_EQ(q.tryReceive(), 7);
  }, 2);
}

TEST(OnceFlag, OneClaimUntilRearmed) {
  async::OnceFlag once;
  int runs = 0;
  EXPECT_TRUE(once.run([&] { ++runs; }));
  // The refused call must not run its function either, which the final count of 2 confirms.
  EXPECT_FALSE(once.run([&] { ++runs; }));
  once.rearm();
  EXPECT_TRUE(once.run([&] { ++runs; }));
  EXPECT_EQ(runs, 2);
}

// Datagram writes from several tasks wait under one deadline together; each
// must be cut off when it passes, not only the one that started last.
TEST(OpDeadline, CutsOffEveryWaitingOperation) {
  runCoro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    async::OpDeadline deadline(ex);
    auto owner = std::make_shared<int>(0);
    deadline.setOwner(owner);
    // An hour is far beyond runCoro's 5 s, so only the deadline can end these waits in time.
    asio::steady_timer first(ex, 1h), second(ex, 1h);
    auto wait = [&](asio::steady_timer& t) { return deadline.run([&t](auto token) { return t.async_wait(token); }); };
    deadline.set(async::Clock::now() + 20ms);
    // `&&` resumes once both have ended, so one operation left waiting would hang here. Each must
    // report timed_out, not the operation_aborted that a cancelled timer gives by itself.
    auto [a, b] = co_await (wait(first) && wait(second));
    EXPECT_EQ(a.ec, asio::error::timed_out) << a.ec.message();
    EXPECT_EQ(b.ec, asio::error::timed_out) << b.ec.message();
  });
}
