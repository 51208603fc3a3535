// The once-a-second traffic task and the heartbeat round trip: both hand
// values to the dashboard without ever waiting on it, and both must stop
// with the control connection they belong to.
#include "control/control_session.hpp"
#include "run_coro.hpp"
#include "dashboard/dashboard.hpp"
#include "dashboard/traffic_stats.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A client and a session of its own, without a connection.
struct session {
  velmora::client c;
  // Shared because the traffic task is handed this pointer, and a test may put another session
  // here while the task runs on.
  std::shared_ptr<velmora::controlSession> s = std::make_shared<velmora::controlSession>(nullptr, velmora::timings{});
};

using testsupport::sleepFor;

// Runs the traffic task on two threads while `drive` pokes at it; true once
// the task has ended.
template <class Drive>
bool runTraffic(session& s, std::chrono::nanoseconds tick, Drive drive) {
  asio::io_context ioc;
  bool ended = false;
  // `ended` is set only on a normal finish; an exception leaves it false and is rethrown out of
  // the running io_context.
  asio::co_spawn(ioc, velmora::trafficLoop(s.c, s.s, tick), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    ended = true;
  });
  // The coroutine uses the captures stored in `drive`, which as a by-value parameter outlives both
  // run_for calls.
  asio::co_spawn(ioc, drive(), [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  std::thread extra([&] { ioc.run_for(3s); });
  // Returns early once no work is left, so the three seconds are only spent when something fails
  // to end, and the result is then false.
  ioc.run_for(3s);
  // The other thread may be the one that sets `ended`, so it must be joined before the flag is
  // read.
  extra.join();
  return ended;
}

TEST(TrafficLoop, FirstRecordIsZeroThenTotalsFollowTheCounters) {
  session s;
  const bool ended = runTraffic(s, 10ms, [&]() -> asio::awaitable<void> {
    co_await s.s->statusCh.waitReady(asio::use_awaitable);
    auto first = s.s->statusCh.tryReceive();
    EXPECT_TRUE(first);
    if (first) {
      EXPECT_EQ(first->totalUp, "0.00 B");
      EXPECT_EQ(first->upRate, "0.00 B");
    }
    // Raised only after the first record was taken, so that record has to show zeros.
    s.c.stats.bytesUp += 2048;
    s.c.stats.bytesDown += 1536;
    // Records with the older totals may still arrive and are dropped. 2048 bytes up reads "2.00
    // KB", and 1536 down reads "1.50 KB".
    for (;;) {
      co_await s.s->statusCh.waitReady(asio::use_awaitable);
      auto r = s.s->statusCh.tryReceive();
      if (r && r->totalUp == "2.00 KB") {
        EXPECT_EQ(r->totalDown, "1.50 KB");
        break;
      }
    }
    // Nothing else ends the task; left open, it would tick until the time limit and the test would
    // fail.
    s.s->done.close();
  });
  EXPECT_TRUE(ended);
}

TEST(TrafficLoop, KeepsOnlyTheNewestRecordWithoutAReader) {
  session s;
  const bool ended = runTraffic(s, 5ms, [&]() -> asio::awaitable<void> {
    s.c.stats.bytesUp = 5 * 1024;
    // Reads until the 5 KB show up, which proves the task is ticking before the reader goes quiet.
    for (bool seen = false; !seen;) {
      co_await s.s->statusCh.waitReady(asio::use_awaitable);
      auto r = s.s->statusCh.tryReceive();
      seen = r && r->totalUp == "5.00 KB";
    }
    s.c.stats.bytesUp += 1024;
    co_await sleepFor(60ms);  // a dozen ticks, nobody reading
    auto r = s.s->statusCh.tryReceive();
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(r->totalUp, "6.00 KB");
    }
    // One receive emptied the channel, so the unread records were replaced, not queued.
    EXPECT_FALSE(s.s->statusCh.tryReceive());
    s.s->trafficQuit.close();
  });
  EXPECT_TRUE(ended);
}

TEST(TrafficLoop, EndsOnEitherSignalOfItsOwnConnection) {
  for (const bool byDone : {true, false}) {
    session s;
    // Keeps hold of the session the task was given, as s.s is about to point to another one.
    auto first = s.s;
    const auto start = std::chrono::steady_clock::now();
    // An hour-long tick: only the signal can end the task in time.
    const bool ended = runTraffic(s, 1h, [&]() -> asio::awaitable<void> {
      co_await sleepFor(10ms);
      // A reconnect brings a new session; the task keeps the one it started with.
      s.s = std::make_shared<velmora::controlSession>(nullptr, velmora::timings{});
      // The client now names the new session as well. A task that looked its session up again
      // would wait on signals nobody closes.
      s.c.session.store(s.s);
      (byDone ? first->done : first->trafficQuit).close();
    });
    EXPECT_TRUE(ended) << (byDone ? "done" : "trafficQuit");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

// A ping is outstanding while pingSent, in nanoseconds since the epoch, is above zero. The fixed
// send time makes the round trip exact, and a clock set back gives a negative one that is passed
// on as it is.
TEST(PingReply, OnlyAnOutstandingPingIsMeasured) {
  const auto sent = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  const auto sentNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sent.time_since_epoch()).count();
  struct Case {
    const char* name;
    std::int64_t pingSent;
    std::chrono::system_clock::time_point now;
    bool measured;
    std::chrono::nanoseconds rtt;
  } cases[] = {
      {"outstanding ping", sentNanos, sent + 42ms, true, 42ms},
      {"reply in the same instant", sentNanos, sent, true, 0ns},
      {"clock set back", sentNanos, sent - 3s, true, -3s},
      {"nothing outstanding", 0, sent + 42ms, false, 0ns},
      {"negative send time", -5, sent + 42ms, false, 0ns},
  };
  for (const auto& c : cases) {
    session s;
    s.s->pingCh.send(-1ns);  // what every new connection starts with
    s.c.stats.pingSent = c.pingSent;
    velmora::recordPingReplyAt(s.c, *s.s, c.now);
    // Holds for every row: the negative send time is reset to 0 too, though it is not measured.
    EXPECT_EQ(s.c.stats.pingSent.load(), 0) << c.name;
    // A measured time has replaced the -1 ns put in above, so a single receive finds it; without a
    // measurement the -1 ns is still there.
    auto v = s.s->pingCh.tryReceive();
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(*v, c.measured ? c.rtt : -1ns) << c.name;
  }
}

TEST(PingReply, SecondPongForTheSamePingChangesNothing) {
  session s;
  const auto now = std::chrono::system_clock::now();
  // Placed 30 ms in the past to give the round trip a known lower bound. The upper bound is loose
  // so that a slow machine still passes.
  s.c.stats.pingSent = std::chrono::duration_cast<std::chrono::nanoseconds>((now - 30ms).time_since_epoch()).count();
  velmora::recordPingReply(s.c, *s.s);
  auto v = s.s->pingCh.tryReceive();
  ASSERT_TRUE(v);
  EXPECT_GE(*v, 30ms);
  EXPECT_LT(*v, 30s);
  // The first reply set pingSent to 0, so this one finds nothing outstanding and sends nothing.
  velmora::recordPingReply(s.c, *s.s);
  EXPECT_FALSE(s.s->pingCh.tryReceive());
}

TEST(PingReply, ClearsTheOutstandingPing) {
  session s;
  s.c.stats.pingSent = 123;
  velmora::recordPingReply(s.c, *s.s);
  EXPECT_EQ(s.c.stats.pingSent.load(), 0);
}

TEST(DisplayLoop, DashboardOffEndsAtOnceAndReadsNothing) {
  session s;
  s.c.cfg.uiEnabled = false;
  // Both channels are filled so that a read by the loop would show as an empty channel at the end.
  s.s->statusCh.send(velmora::zeroTrafficStats());
  s.s->pingCh.send(-1ns);
  asio::io_context ioc;
  bool ended = false;
  asio::co_spawn(ioc, velmora::displayLoop(s.c, s.s), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    ended = true;
  });
  // Comes back as soon as the loop has ended; two seconds is only the limit for one that doesn't.
  ioc.run_for(2s);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(s.s->statusCh.tryReceive());
  EXPECT_TRUE(s.s->pingCh.tryReceive());
}

}  // namespace
