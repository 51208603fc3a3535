// Our connected UDP socket over loopback: whole datagrams both ways, the
// deadlines that end idle sessions, and the close that ends a session's
// reader, whichever thread asks for it.
#include "async/conn_errors.hpp"
#include "async/tuple_token.hpp"
#include "async/datagram_conn.hpp"
#include "async/io_pool.hpp"
#include "run_coro.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testsupport::runCoro;
using testsupport::sleepFor;

using async::kTok;

// The far end: a plain socket bound to a loopback port.
struct Peer {
  explicit Peer(asio::io_context& ioc, udp::endpoint at = udp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
      : sock(ioc, at) {}
  udp::endpoint endpoint() const { return sock.local_endpoint(); }
  udp::socket sock;
};

async::DatagramConnPtr openTo(asio::io_context& ioc, const Peer& peer) {
  auto conn = async::DatagramConn::open(ioc.get_executor(), peer.endpoint());
  EXPECT_TRUE(conn.ok()) << conn.error().text();
  return conn.ok() ? *conn : nullptr;
}

TEST(DatagramConn, RoundTripKeepsDatagramsWhole) {
  asio::io_context ioc;
  Peer peer(ioc);
  auto conn = openTo(ioc, peer);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->remoteAddress(), "127.0.0.1:" + std::to_string(peer.endpoint().port()));
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    for (const std::string& msg : std::vector<std::string>{"first", "", std::string(60000, 'x')}) {
      auto w = co_await conn->write(asio::buffer(msg));
      EXPECT_FALSE(w.ec) << w.ec.message();
      EXPECT_EQ(w.bytes, msg.size());
      std::string got(65535, '\0');
      udp::endpoint from;
      auto [ec, n] = co_await peer.sock.async_receive_from(asio::buffer(got), from, kTok);
      EXPECT_FALSE(ec);
      EXPECT_EQ(got.substr(0, n), msg);
      EXPECT_EQ(conn->localAddress(), "127.0.0.1:" + std::to_string(from.port()));
      co_await peer.sock.async_send_to(asio::buffer(msg), from, kTok);
      auto r = co_await conn->readSome(asio::buffer(got));
      EXPECT_FALSE(r.ec) << r.ec.message();
      EXPECT_EQ(got.substr(0, r.bytes), msg);
    }
    // Two datagrams stay two, even into a buffer that holds both.
    udp::endpoint self(asio::ip::make_address("127.0.0.1"), conn->socket().local_endpoint().port());
    co_await peer.sock.async_send_to(asio::buffer("ab", 2), self, kTok);
    co_await peer.sock.async_send_to(asio::buffer("cd", 2), self, kTok);
    char buf[16];
    auto r1 = co_await conn->readSome(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, r1.bytes), "ab");
    auto r2 = co_await conn->readSome(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, r2.bytes), "cd");
  });
}

TEST(DatagramConn, BufferSizesReachTheSocket) {
  asio::io_context ioc;
  Peer peer(ioc);
  auto conn = openTo(ioc, peer);
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->setReceiveBufferSize(96 * 1024));
  EXPECT_FALSE(conn->setSendBufferSize(48 * 1024));
  asio::socket_base::receive_buffer_size rcv;
  asio::socket_base::send_buffer_size snd;
  conn->socket().get_option(rcv);
  conn->socket().get_option(snd);
  // The system may round up (Linux doubles), never below what was asked.
  EXPECT_GE(rcv.value(), 96 * 1024);
  EXPECT_GE(snd.value(), 48 * 1024);
}

TEST(DatagramConn, ReadDeadlinePassesAndMovesWhileWaiting) {
  asio::io_context ioc;
  Peer peer(ioc);
  auto conn = openTo(ioc, peer);
  ASSERT_TRUE(conn);
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    char buf[16];
    const auto start = async::Clock::now();
    conn->setReadDeadline(start + 30ms);
    auto r = co_await conn->readSome(asio::buffer(buf));
    EXPECT_EQ(r.ec, asio::error::timed_out) << r.ec.message();
    EXPECT_GE(async::Clock::now() - start, 30ms);

    // Moved from another task: later first, then to now.
    conn->setReadDeadline(async::Clock::now() + 1h);
    auto mover = [&]() -> asio::awaitable<void> {
      co_await sleepFor(10ms);
      conn->setReadDeadline(async::Clock::now() + 20ms);
    };
    const auto again = async::Clock::now();
    const async::IoResult read = co_await (conn->readSome(asio::buffer(buf)) && mover());
    EXPECT_EQ(read.ec, asio::error::timed_out) << read.ec.message();
    EXPECT_LT(async::Clock::now() - again, 1s);

    // Cleared, the connection reads again.
    conn->setReadDeadline(async::kNoDeadline);
    udp::endpoint self(asio::ip::make_address("127.0.0.1"), conn->socket().local_endpoint().port());
    co_await peer.sock.async_send_to(asio::buffer("z", 1), self, kTok);
    r = co_await conn->readSome(asio::buffer(buf));
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.bytes, 1u);
  });
}

TEST(DatagramConn, PassedWriteDeadlineSendsNothing) {
  asio::io_context ioc;
  Peer peer(ioc);
  auto conn = openTo(ioc, peer);
  ASSERT_TRUE(conn);
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    conn->setWriteDeadline(async::Clock::now());
    auto w = co_await conn->write(asio::buffer("late", 4));
    EXPECT_EQ(w.ec, asio::error::timed_out) << w.ec.message();
    conn->setWriteDeadline(async::kNoDeadline);
    w = co_await conn->write(asio::buffer("ok", 2));
    EXPECT_FALSE(w.ec) << w.ec.message();
    char buf[16];
    auto [ec, n] = co_await peer.sock.async_receive(asio::buffer(buf), kTok);
    EXPECT_EQ(std::string(buf, n), "ok");  // the late one never left
  });
}

TEST(DatagramConn, CloseFromAnotherThreadWakesThePendingRead) {
  asio::io_context ioc;
  Peer peer(ioc);
  auto conn = openTo(ioc, peer);
  ASSERT_TRUE(conn);
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    std::thread closer([&] {
      std::this_thread::sleep_for(20ms);
      conn->close();
      conn->close();
    });
    char buf[16];
    auto r = co_await conn->readSome(asio::buffer(buf));
    closer.join();
    EXPECT_EQ(r.ec, async::ConnErrc::closed) << r.ec.message();
    EXPECT_EQ(r.ec.message(), "use of closed network connection");
    r = co_await conn->readSome(asio::buffer(buf));
    EXPECT_EQ(r.ec, async::ConnErrc::closed);
    auto w = co_await conn->write(asio::buffer("x", 1));
    EXPECT_EQ(w.ec, async::ConnErrc::closed);
  });
}

// After a read that found the socket empty the next ones wait first: a
// datagram that came while no read waited, a burst, a deadline and a close
// must all still be seen, however many reads in a row have waited.
TEST(DatagramConn, ReadsAfterAnEmptySocketMissNothing) {
  asio::io_context ioc;
  Peer peer(ioc);
  auto conn = openTo(ioc, peer);
  ASSERT_TRUE(conn);
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    udp::endpoint self(asio::ip::make_address("127.0.0.1"), conn->socket().local_endpoint().port());
    char buf[16];
    // A guard: a wake-up that went missing fails the read instead of hanging it.
    conn->setReadDeadline(async::Clock::now() + 3s);
    for (int round = 0; round < 40; ++round) {
      const std::string msg = std::to_string(round);
      // Every third round the datagram lands, and the loop takes in its
      // readiness, before the read starts; otherwise the read waits for it.
      auto reader = [&]() -> asio::awaitable<async::IoResult> { co_return co_await conn->readSome(asio::buffer(buf)); };
      auto sender = [&]() -> asio::awaitable<void> {
        if (round % 3 != 0) co_await sleepFor(1ms);
        co_await peer.sock.async_send_to(asio::buffer(msg), self, kTok);
      };
      async::IoResult r;
      if (round % 3 == 0) {
        co_await sender();
        co_await sleepFor(2ms);
        r = co_await reader();
      } else {
        r = co_await (reader() && sender());
      }
      EXPECT_FALSE(r.ec) << "round " << round << ": " << r.ec.message();
      EXPECT_EQ(std::string(buf, r.bytes), msg);
    }
    for (const std::string msg : {"a", "b", "c"}) co_await peer.sock.async_send_to(asio::buffer(msg), self, kTok);
    std::string burst;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await conn->readSome(asio::buffer(buf));
      burst.append(buf, r.bytes);
    }
    EXPECT_EQ(burst, "abc");

    conn->setReadDeadline(async::Clock::now() + 20ms);
    auto late = co_await conn->readSome(asio::buffer(buf));
    EXPECT_EQ(late.ec, asio::error::timed_out) << late.ec.message();

    conn->setReadDeadline(async::kNoDeadline);
    auto reader = [&]() -> asio::awaitable<async::IoResult> { co_return co_await conn->readSome(asio::buffer(buf)); };
    auto closer = [&]() -> asio::awaitable<void> {
      co_await sleepFor(10ms);
      conn->close();
    };
    const async::IoResult closed = co_await (reader() && closer());
    EXPECT_EQ(closed.ec, async::ConnErrc::closed) << closed.ec.message();
  });
}

// Tasks on other loops write at once, as a channel's reader, its sessions
// and the control task do: every datagram arrives whole.
TEST(DatagramConn, WritesFromTasksOnSeveralLoops) {
  asio::io_context ioc;
  Peer peer(ioc);
  auto conn = openTo(ioc, peer);
  ASSERT_TRUE(conn);
  async::IoPool writers(2);
  writers.start();
  constexpr int kTasks = 4, kEach = 25;
  std::atomic<int> failed{0}, finished{0};
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(writers.next(), [&, t]() -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        const std::string msg = std::to_string(t) + ":" + std::to_string(i);
        auto w = co_await conn->write(asio::buffer(msg));
        if (w.ec || w.bytes != msg.size()) ++failed;
      }
      ++finished;
    }, asio::detached);
  }
  std::set<std::string> got;
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    char buf[64];
    while (got.size() < kTasks * kEach) {
      auto [ec, n] = co_await peer.sock.async_receive(asio::buffer(buf), kTok);
      if (ec) break;
      got.emplace(buf, n);
    }
    // The writers' completions come back through this loop.
    while (finished.load() < kTasks) co_await sleepFor(1ms);
  });
  writers.stop();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(got.size(), std::size_t(kTasks * kEach));
  EXPECT_EQ(got.count("3:24"), 1u);
}

// A read awaited from another loop runs on the connection's: its caller's
// cancellation must reach it there (or the read, left waiting, would take
// the next datagram from the caller's next read), and the caller goes on
// on its own loop.
TEST(DatagramConn, AReadFromAnotherLoopEndsWhenItsCallerCancels) {
  asio::io_context ioc;
  Peer peer(ioc);
  auto conn = openTo(ioc, peer);
  ASSERT_TRUE(conn);
  async::IoPool callers(1);
  callers.start();
  const auto callerLoop = callers.next();
  auto caller = [&]() -> asio::awaitable<std::string> {
    const auto callerThread = std::this_thread::get_id();
    char buf[64];
    asio::steady_timer t(callerLoop, 20ms);
    auto first = co_await (conn->readSome(asio::buffer(buf)) || t.async_wait(kTok));
    EXPECT_EQ(first.index(), 1u);
    EXPECT_EQ(std::this_thread::get_id(), callerThread);
    auto r = co_await conn->readSome(asio::buffer(buf));
    EXPECT_EQ(std::this_thread::get_id(), callerThread);
    co_return r.ec ? "error: " + r.ec.message() : std::string(buf, r.bytes);
  };
  auto result = asio::co_spawn(callerLoop, caller(), asio::use_future);
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    co_await sleepFor(60ms);
    const udp::endpoint to(asio::ip::make_address("127.0.0.1"), conn->socket().local_endpoint().port());
    auto [ec, n] = co_await peer.sock.async_send_to(asio::buffer("after", 5), to, kTok);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(co_await testsupport::pollUntil(
        2s, [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  });
  ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(result.get(), "after");
  callers.stop();
}

// Datagrams already queued are read without waiting on the loop, yet a
// passed deadline still fails the read, and a reader that always finds
// another datagram leaves the loop's other tasks their turns.
TEST(DatagramConn, QueuedDatagramsKeepDeadlinesAndFairness) {
  asio::io_context ioc;
  Peer peer(ioc);
  auto conn = openTo(ioc, peer);
  ASSERT_TRUE(conn);
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    udp::endpoint self(asio::ip::make_address("127.0.0.1"), conn->socket().local_endpoint().port());
    constexpr int kQueued = 64;  // well within the default receive buffer
    for (int i = 0; i < kQueued; ++i) {
      const std::string msg = std::to_string(i);
      co_await peer.sock.async_send_to(asio::buffer(msg), self, kTok);
    }
    char buf[16];
    conn->setReadDeadline(async::Clock::now() - 1ms);
    auto late = co_await conn->readSome(asio::buffer(buf));
    EXPECT_EQ(late.ec, asio::error::timed_out) << "a datagram was waiting, the deadline had passed";
    conn->setReadDeadline(async::kNoDeadline);

    // A task queued behind the reader runs before the reader has drained
    // the socket.
    int readWhenOtherRan = -1, read = 0;
    asio::post(ioc, [&] { readWhenOtherRan = read; });
    for (; read < kQueued; ++read) {
      auto r = co_await conn->readSome(asio::buffer(buf));
      EXPECT_FALSE(r.ec) << r.ec.message();
      EXPECT_EQ(std::string(buf, r.bytes), std::to_string(read)) << "in order, none lost";
      if (r.ec) break;
    }
    EXPECT_GE(readWhenOtherRan, 0);
    EXPECT_LT(readWhenOtherRan, kQueued / 2);
  });
}

}  // namespace

namespace {

// The peer's port closes while the connection reads and writes, so ICMP
// "port unreachable" answers come back, then opens again under the same
// number: a pending read of either kind waits on through the errors and
// takes the peer's next datagram, and writes go on reaching it.
TEST(DatagramConn, PeerPortClosedForAMomentLeavesReadsWaiting) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "receiveWhenReady" : "readSome");
    asio::io_context ioc;
    auto peer = std::make_unique<Peer>(ioc);
    const udp::endpoint at = peer->endpoint();
    auto conn = openTo(ioc, *peer);
    ASSERT_TRUE(conn);
    const udp::endpoint self(asio::ip::make_address("127.0.0.1"), conn->socket().local_endpoint().port());
    runCoro(ioc, [&]() -> asio::awaitable<void> {
      std::string got(64, '\0');
      auto read = [&]() -> asio::awaitable<async::IoResult> {
        if (shared) co_return co_await conn->receiveWhenReady(asio::buffer(got));
        co_return co_await conn->readSome(asio::buffer(got));
      };
      std::optional<async::IoResult> result;
      asio::co_spawn(ioc, read(), [&](std::exception_ptr, async::IoResult r) { result = r; });
      co_await sleepFor(10ms);
      peer.reset();
      for (int i = 0; i < 3; ++i) {
        auto w = co_await conn->write(asio::buffer("lost", 4));
        EXPECT_FALSE(w.ec) << w.ec.message();
        co_await sleepFor(20ms);
      }
      peer = std::make_unique<Peer>(ioc, at);
      auto w = co_await conn->write(asio::buffer("again", 5));
      EXPECT_FALSE(w.ec) << w.ec.message();
      std::string back(64, '\0');
      udp::endpoint from;
      auto [ec, n] = co_await peer->sock.async_receive_from(asio::buffer(back), from, kTok);
      EXPECT_FALSE(ec);
      EXPECT_EQ(back.substr(0, n), "again");
      co_await peer->sock.async_send_to(asio::buffer("answer", 6), self, kTok);
      const bool done = co_await testsupport::pollUntil(2000ms, [&] { return result.has_value(); });
      EXPECT_TRUE(done) << "the read never completed";
      if (!done) co_return;
      EXPECT_FALSE(result->ec) << result->ec.message();
      EXPECT_EQ(got.substr(0, result->bytes), "answer");
    });
  }
}

}  // namespace
