// Socket deadlines and close semantics of our connection wrapper, over real
// loopback sockets: these decide when every forwarding task ends.
#include "async/conn_errors.hpp"
#include "run_coro.hpp"
#include "async/socket_conn.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Both ends of one established loopback connection, so a test can act on one side and observe the
// other.
struct ConnPair {
  std::shared_ptr<async::TcpConn> client;
  std::shared_ptr<async::TcpConn> server;
};

// Port 0 has the kernel pick a free port, read back through local_endpoint(). The blocking connect
// must come before accept: the kernel completes the handshake from the listen backlog, so one
// thread can do both, whereas accepting first would wait forever.
ConnPair connectPair(asio::io_context& ioc) {
  tcp::acceptor acc(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket a(ioc), b(ioc);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  return {async::TcpConn::create(std::move(a)), async::TcpConn::create(std::move(b))};
}

using testsupport::runCoro;

using testsupport::sleepFor;

}  // namespace

TEST(StreamConn, ReadDeadlinePassesWhileWaiting) {
  asio::io_context ioc;
  auto p = connectPair(ioc);
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    // The server has written nothing, so only the deadline can end this read.
    p.client->setReadDeadline(async::Clock::now() + 20ms);
    char buf[8];
    auto start = async::Clock::now();
    auto r = co_await p.client->readSome(asio::buffer(buf));
    EXPECT_EQ(r.ec, asio::error::timed_out);
    EXPECT_GE(async::Clock::now() - start, 20ms);
    // Still expired for the next read, until moved.
    r = co_await p.client->readSome(asio::buffer(buf));
    EXPECT_EQ(r.ec, asio::error::timed_out);
    // A timeout leaves the connection usable: once the deadline is cleared, the byte sent next
    // arrives normally.
    p.client->setReadDeadline(async::kNoDeadline);
    co_await p.server->writeAll(asio::buffer("x", 1));
    r = co_await p.client->readSome(asio::buffer(buf));
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.bytes, 1u);
  });
}

TEST(StreamConn, DeadlineMovedByAnotherTaskReachesWaitingRead) {
  asio::io_context ioc;
  auto p = connectPair(ioc);
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    // With an hour to go, the read can finish inside the 1s bound below only if the new deadline
    // reaches the wait already in progress.
    p.client->setReadDeadline(async::Clock::now() + 1h);
    // co_spawn gets the lambda itself and keeps it alive while the coroutine runs; calling it here
    // would leave the coroutine using a destroyed closure.
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      co_await sleepFor(10ms);
      p.client->setReadDeadline(async::Clock::now());  // "now" ends the wait at once
    }, asio::detached);
    char buf[8];
    auto start = async::Clock::now();
    auto r = co_await p.client->readSome(asio::buffer(buf));
    EXPECT_EQ(r.ec, asio::error::timed_out);
    EXPECT_LT(async::Clock::now() - start, 1s);
  });
}

TEST(StreamConn, CloseEndsPendingReadAsClosedAndPeerSeesEOF) {
  asio::io_context ioc;
  auto p = connectPair(ioc);
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      // The delay lets the read below start waiting before the close.
      co_await sleepFor(5ms);
      p.client->close();
      p.client->close();  // idempotent
    }, asio::detached);
    char buf[8];
    auto r = co_await p.client->readSome(asio::buffer(buf));
    EXPECT_EQ(r.ec, async::ConnErrc::closed);
    EXPECT_EQ(r.ec.message(), "use of closed network connection");
    r = co_await p.client->writeAll(asio::buffer("x", 1));
    EXPECT_EQ(r.ec, async::ConnErrc::closed);
    // The server's own wrapper is still open, so it reports the peer's end of stream, not closed.
    r = co_await p.server->readSome(asio::buffer(buf));
    EXPECT_EQ(r.ec, asio::error::eof);
  });
}

TEST(StreamConn, AddressesSurviveClose) {
  asio::io_context ioc;
  auto p = connectPair(ioc);
  const auto remote = p.client->remoteAddress();
  // rfind from position 0 can match only at the start, making this a prefix check.
  EXPECT_EQ(remote.rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(p.server->localAddress(), remote);
  p.client->close();
  // Runs handlers that are already due, without blocking, so the address is read after any such
  // work from the close.
  ioc.poll();
  EXPECT_EQ(p.client->remoteAddress(), remote);
}
