// The once-a-second traffic task and the heartbeat round trip: both hand
// values to the dashboard without ever waiting on it, and both must stop
// with the control connection they belong to.
#include "dashboard/dashboard.hpp"
#include "dashboard/traffic_stats.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

struct session {
  velmora::client c;
  session() {
    c.done = std::make_shared<async::Signal>();
    c.trafficQuit = std::make_shared<async::Signal>();
    c.statusCh = std::make_shared<async::LatestQueue<velmora::trafficStats>>();
    c.pingCh = std::make_shared<async::LatestQueue<std::chrono::nanoseconds>>();
  }
};

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Runs the traffic task on two threads while `drive` pokes at it; true once
// the task has ended.
template <class Drive>
bool runTraffic(session& s, std::chrono::nanoseconds tick, Drive drive) {
  asio::io_context ioc;
  bool ended = false;
  asio::co_spawn(ioc, velmora::trafficLoop(s.c, tick), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    ended = true;
  });
  asio::co_spawn(ioc, drive(), [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  std::thread extra([&] { ioc.run_for(3s); });
  ioc.run_for(3s);
  extra.join();
  return ended;
}

TEST(TrafficLoop, FirstRecordIsZeroThenTotalsFollowTheCounters) {
  session s;
  const bool ended = runTraffic(s, 10ms, [&]() -> asio::awaitable<void> {
    co_await s.c.statusCh->waitReady(asio::use_awaitable);
    auto first = s.c.statusCh->tryReceive();
    EXPECT_TRUE(first);
    if (first) {
      EXPECT_EQ(first->totalUp, "0.00 B");
      EXPECT_EQ(first->upRate, "0.00 B");
    }
    s.c.bytesUp += 2048;
    s.c.bytesDown += 1536;
    for (;;) {
      co_await s.c.statusCh->waitReady(asio::use_awaitable);
      auto r = s.c.statusCh->tryReceive();
      if (r && r->totalUp == "2.00 KB") {
        EXPECT_EQ(r->totalDown, "1.50 KB");
        break;
      }
    }
    s.c.done->close();
  });
  EXPECT_TRUE(ended);
}

TEST(TrafficLoop, KeepsOnlyTheNewestRecordWithoutAReader) {
  session s;
  const bool ended = runTraffic(s, 5ms, [&]() -> asio::awaitable<void> {
    s.c.bytesUp = 5 * 1024;
    for (bool seen = false; !seen;) {
      co_await s.c.statusCh->waitReady(asio::use_awaitable);
      auto r = s.c.statusCh->tryReceive();
      seen = r && r->totalUp == "5.00 KB";
    }
    s.c.bytesUp += 1024;
    co_await sleepFor(60ms);  // a dozen ticks, nobody reading
    auto r = s.c.statusCh->tryReceive();
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(r->totalUp, "6.00 KB");
    }
    EXPECT_FALSE(s.c.statusCh->tryReceive());
    s.c.trafficQuit->close();
  });
  EXPECT_TRUE(ended);
}

TEST(TrafficLoop, EndsOnEitherSignalOfItsOwnConnection) {
  for (const bool byDone : {true, false}) {
    session s;
    auto done = s.c.done;
    auto quit = s.c.trafficQuit;
    const auto start = std::chrono::steady_clock::now();
    // An hour-long tick: only the signal can end the task in time.
    const bool ended = runTraffic(s, 1h, [&]() -> asio::awaitable<void> {
      co_await sleepFor(10ms);
      // A reconnect replaces the fields; the task keeps what it started with.
      s.c.done = std::make_shared<async::Signal>();
      s.c.trafficQuit = std::make_shared<async::Signal>();
      (byDone ? done : quit)->close();
    });
    EXPECT_TRUE(ended) << (byDone ? "done" : "trafficQuit");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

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
    s.c.pingCh->send(-1ns);  // what every new connection starts with
    s.c.pingSent = c.pingSent;
    velmora::recordPingReplyAt(s.c, c.now);
    EXPECT_EQ(s.c.pingSent.load(), 0) << c.name;
    auto v = s.c.pingCh->tryReceive();
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(*v, c.measured ? c.rtt : -1ns) << c.name;
  }
}

TEST(PingReply, SecondPongForTheSamePingChangesNothing) {
  session s;
  const auto now = std::chrono::system_clock::now();
  s.c.pingSent = std::chrono::duration_cast<std::chrono::nanoseconds>((now - 30ms).time_since_epoch()).count();
  velmora::recordPingReply(s.c);
  auto v = s.c.pingCh->tryReceive();
  ASSERT_TRUE(v);
  EXPECT_GE(*v, 30ms);
  EXPECT_LT(*v, 30s);
  velmora::recordPingReply(s.c);
  EXPECT_FALSE(s.c.pingCh->tryReceive());
}

TEST(PingReply, NoQueueStillClearsTheOutstandingPing) {
  velmora::client c;
  c.pingSent = 123;
  velmora::recordPingReply(c);
  EXPECT_EQ(c.pingSent.load(), 0);
}

TEST(DisplayLoop, DashboardOffEndsAtOnceAndReadsNothing) {
  session s;
  s.c.uiEnabled = false;
  s.c.statusCh->send(velmora::zeroTrafficStats());
  s.c.pingCh->send(-1ns);
  asio::io_context ioc;
  bool ended = false;
  asio::co_spawn(ioc, velmora::displayLoop(s.c), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    ended = true;
  });
  ioc.run_for(2s);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(s.c.statusCh->tryReceive());
  EXPECT_TRUE(s.c.pingCh->tryReceive());
}

}  // namespace
