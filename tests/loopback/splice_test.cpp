// The splice between two connections over real loopback, TCP and TLS on
// either side: a side that finishes sending still gets its answer, the
// end of each direction reaches the other peer as a clean end (never a
// reset), a failure on one side ends both at once, and so does the stop of
// the group the pair runs in.
#include "async/splice.hpp"
#include "conn_pair.hpp"
#include "run_coro.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testsupport::runCoro;

struct HalfCloseCase {
  const char* name;
  bool aTls;
  bool bTls;
  bool aSendsFirst;  // which peer sends, ends its sending, then waits for the answer
};

std::ostream& operator<<(std::ostream& os, const HalfCloseCase& c) { return os << c.name; }

struct readEnd {
  std::string bytes;
  boost::system::error_code ec;
};

asio::awaitable<readEnd> readToEnd(async::StreamConnPtr from) {
  readEnd out;
  char buf[4096];
  for (;;) {
    const auto r = co_await from->readSome(asio::buffer(buf));
    out.bytes.append(buf, r.bytes);
    if (r.ec) {
      out.ec = r.ec;
      co_return out;
    }
  }
}

class SpliceHalfClose : public ::testing::TestWithParam<HalfCloseCase> {};

TEST_P(SpliceHalfClose, AnswerAfterTheAskerEndedItsSendingArrives) {
  const HalfCloseCase& c = GetParam();
  asio::io_context ioc;
  // peerA - a ==splice== b - peerB
  auto pa = testsupport::streamConnPair(ioc, c.aTls);
  auto pb = testsupport::streamConnPair(ioc, c.bTls);
  ASSERT_TRUE(pa.client && pb.client);
  async::StreamConnPtr asker = c.aSendsFirst ? pa.client : pb.client;
  async::StreamConnPtr answerer = c.aSendsFirst ? pb.client : pa.client;

  std::atomic<std::uint64_t> aToB{0}, bToA{0};
  async::TaskGroup tasks;
  bool spliceDone = false;
  readEnd atAnswerer, atAsker;
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    auto run = [&]() -> asio::awaitable<void> {
      co_await async::splice(pa.server, pb.server, tasks, {&aToB, &bToA});
      spliceDone = true;
    };
    auto ask = [&]() -> asio::awaitable<void> {
      EXPECT_FALSE((co_await asker->writeAll(asio::buffer("PING\n", 5))).ec);
      EXPECT_FALSE(co_await asker->closeWrite());
      atAsker = co_await readToEnd(asker);
    };
    auto answer = [&]() -> asio::awaitable<void> {
      atAnswerer = co_await readToEnd(answerer);
      // The answer comes well after the question's end has gone through.
      co_await testsupport::sleepFor(100ms);
      EXPECT_FALSE(spliceDone);
      EXPECT_FALSE((co_await answerer->writeAll(asio::buffer("PONG\n", 5))).ec);
      EXPECT_FALSE(co_await answerer->closeWrite());
    };
    co_await (run() && ask() && answer());
  });
  EXPECT_EQ(atAnswerer.bytes, "PING\n");
  EXPECT_EQ(atAnswerer.ec, asio::error::eof) << atAnswerer.ec.message();
  EXPECT_EQ(atAsker.bytes, "PONG\n");
  EXPECT_EQ(atAsker.ec, asio::error::eof) << atAsker.ec.message();
  EXPECT_TRUE(spliceDone);
  EXPECT_EQ((c.aSendsFirst ? aToB : bToA).load(), 5u);
  EXPECT_EQ((c.aSendsFirst ? bToA : aToB).load(), 5u);
}

INSTANTIATE_TEST_SUITE_P(
    Sides, SpliceHalfClose,
    ::testing::Values(HalfCloseCase{"TcpToTcp", false, false, true}, HalfCloseCase{"TlsAsksTcp", true, false, true},
                      HalfCloseCase{"TcpAsksTls", false, true, true}, HalfCloseCase{"TlsToTls", true, true, true},
                      HalfCloseCase{"TlsAnswersTcp", true, false, false},
                      HalfCloseCase{"TcpAnswersTls", false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A reset on one side ends the pair at once, even while the other side
// still had its sending open: nothing waits for a peer that is gone.
TEST(SpliceFailure, AResetOnOneSideClosesBoth) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "tcp");
    asio::io_context ioc;
    auto pa = testsupport::tcpConnPair(ioc);
    auto pb = testsupport::streamConnPair(ioc, tls);
    ASSERT_TRUE(pb.client);
    async::TaskGroup tasks;
    bool spliceDone = false;
    readEnd atB;
    runCoro(ioc, [&]() -> asio::awaitable<void> {
      auto run = [&]() -> asio::awaitable<void> {
        co_await async::splice(pa.server, pb.server, tasks);
        spliceDone = true;
      };
      auto reset = [&]() -> asio::awaitable<void> {
        co_await testsupport::sleepFor(20ms);
        // A reset alone, without the FIN a shutdown would send first.
        pa.client->stream().set_option(asio::socket_base::linger(true, 0));
        pa.client->stream().close();
      };
      auto watch = [&]() -> asio::awaitable<void> { atB = co_await readToEnd(pb.client); };
      co_await (run() && reset() && watch());
    });
    EXPECT_TRUE(spliceDone);
    EXPECT_EQ(atB.bytes, "");
    EXPECT_TRUE(atB.ec);
  }
}

// A pair idle in both directions ends when its group stops: both peers see
// their connection end, the splice returns, and no task of it is left.
TEST(SpliceStop, TheGroupsStopClosesAnIdlePair) {
  asio::io_context ioc;
  auto pa = testsupport::streamConnPair(ioc, false);
  auto pb = testsupport::streamConnPair(ioc, true);
  ASSERT_TRUE(pa.client && pb.client);
  async::TaskGroup tasks;
  bool spliceDone = false;
  readEnd atA, atB;
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    auto run = [&]() -> asio::awaitable<void> {
      co_await async::splice(pa.server, pb.server, tasks);
      spliceDone = true;
    };
    auto stop = [&]() -> asio::awaitable<void> {
      co_await testsupport::sleepFor(20ms);
      EXPECT_FALSE(spliceDone);
      tasks.stop();
    };
    auto watchA = [&]() -> asio::awaitable<void> { atA = co_await readToEnd(pa.client); };
    auto watchB = [&]() -> asio::awaitable<void> { atB = co_await readToEnd(pb.client); };
    co_await (run() && stop() && watchA() && watchB());
    co_await tasks.join(asio::use_awaitable);
  });
  EXPECT_TRUE(spliceDone);
  EXPECT_TRUE(atA.ec);
  EXPECT_TRUE(atB.ec);
  EXPECT_EQ(tasks.size(), 0);
}

}  // namespace
