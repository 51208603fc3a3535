// Our TLS connection over real loopback sockets, against itself and against
// Asio's TLS stream as the peer: the bytes, the ends and the deadlines that
// every forwarded connection relies on.
#include "async/conn_errors.hpp"
#include "async/socket_conn.hpp"
#include "async/tls_conn.hpp"
#include "conn_pair.hpp"
#include "run_coro.hpp"
#include "test_certs.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testsupport::connectSockets;
using testsupport::runCoro;

char patternByte(std::uint64_t i, std::uint64_t seed) { return static_cast<char>((i * 131 + (i >> 11) + seed) & 0xff); }

class TlsConnTest : public ::testing::TestWithParam<bool> {
 protected:
  // The server side is ours or, when the parameter says so, Asio's stream.
  bool asioPeer() const { return GetParam(); }

  std::shared_ptr<asio::ssl::context> clientCtx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  std::shared_ptr<asio::ssl::context> serverCtx = testsupport::serverContext(testsupport::selfSigned({"localhost"}));

  // Both handshakes, concurrently; the connections come back ready.
  std::pair<async::StreamConnPtr, async::StreamConnPtr> handshakePair(asio::io_context& ioc) {
    auto socks = connectSockets(ioc);
    auto client = async::TlsConn::create(std::move(socks.client), SSL_new(clientCtx->native_handle()));
    async::StreamConnPtr server;
    runCoro(ioc, [&]() -> asio::awaitable<void> {
      if (asioPeer()) {
        auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socks.server), *serverCtx);
        auto [c, s] = co_await (client->handshake(async::TlsConn::Role::client) &&
                                stream->async_handshake(asio::ssl::stream_base::server,
                                                        asio::as_tuple(asio::use_awaitable)));
        EXPECT_FALSE(c) << c.message();
        EXPECT_FALSE(std::get<0>(s)) << std::get<0>(s).message();
        server = async::AsioTlsConn::create(std::move(*stream));
      } else {
        auto ours = async::TlsConn::create(std::move(socks.server), SSL_new(serverCtx->native_handle()));
        auto [c, s] = co_await (client->handshake(async::TlsConn::Role::client) &&
                                ours->handshake(async::TlsConn::Role::server));
        EXPECT_FALSE(c) << c.message();
        EXPECT_FALSE(s) << s.message();
        server = ours;
      }
    });
    return {client, server};
  }

  // Ends the server side with a reset rather than a close_notify and a FIN.
  void resetServer(const async::StreamConnPtr& server) const {
    const asio::socket_base::linger abort(true, 0);
    if (asioPeer()) {
      std::static_pointer_cast<async::AsioTlsConn>(server)->stream().lowest_layer().set_option(abort);
    } else {
      std::static_pointer_cast<async::TlsConn>(server)->socket().set_option(abort);
    }
    server->close();
  }
};

// Irregular write sizes, from one byte to several records, so records are
// split and joined every way across reads.
asio::awaitable<void> sendPattern(async::StreamConnPtr conn, std::uint64_t size, std::uint64_t seed) {
  std::vector<char> block(100 * 1024);
  std::uint64_t sent = 0;
  for (std::size_t step = 1; sent < size; step = step * 7 % 100'003 + 1) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(step, size - sent));
    for (std::size_t i = 0; i < n; ++i) block[i] = patternByte(sent + i, seed);
    const auto r = co_await conn->writeAll(asio::buffer(block.data(), n));
    EXPECT_FALSE(r.ec) << r.ec.message();
    if (r.ec) co_return;
    sent += n;
  }
}

asio::awaitable<std::uint64_t> receivePattern(async::StreamConnPtr conn, std::uint64_t size, std::uint64_t seed) {
  std::vector<char> buf(37 * 1024);
  std::uint64_t good = 0;
  while (good < size) {
    const auto r = co_await conn->readSome(asio::buffer(buf));
    std::size_t i = 0;
    for (; i < r.bytes && buf[i] == patternByte(good, seed); ++i) ++good;
    if (i < r.bytes || r.ec) break;
  }
  co_return good;
}

TEST_P(TlsConnTest, BothDirectionsAtOnceKeepEveryByte) {
  asio::io_context ioc;
  auto [client, server] = handshakePair(ioc);
  ASSERT_TRUE(client && server);
  constexpr std::uint64_t kSize = 6 * 1024 * 1024;
  std::uint64_t atServer = 0, atClient = 0;
  runCoro(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, sendPattern(client, kSize, 1), asio::detached);
        asio::co_spawn(ex, sendPattern(server, kSize, 2), asio::detached);
        auto [up, down] = co_await (receivePattern(server, kSize, 1) && receivePattern(client, kSize, 2));
        atServer = up;
        atClient = down;
      },
      20s);
  EXPECT_EQ(atServer, kSize);
  EXPECT_EQ(atClient, kSize);
}

TEST_P(TlsConnTest, PeerHangUpEndsTheStreamAfterItsData) {
  asio::io_context ioc;
  auto [client, server] = handshakePair(ioc);
  ASSERT_TRUE(client && server);
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    co_await server->writeAll(asio::buffer("last words", 10));
    server->close();
    char buf[64];
    auto r = co_await client->readSome(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, r.bytes), "last words");
    r = co_await client->readSome(asio::buffer(buf));
    EXPECT_EQ(r.ec, asio::error::eof) << r.ec.message();
    EXPECT_EQ(r.bytes, 0u);
  });
}

TEST_P(TlsConnTest, CloseWakesAWaitingReadAndRefusesLaterUse) {
  asio::io_context ioc;
  auto [client, server] = handshakePair(ioc);
  ASSERT_TRUE(client && server);
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    auto reader = [&]() -> asio::awaitable<async::IoResult> {
      char buf[8];
      co_return co_await client->readSome(asio::buffer(buf));
    };
    auto closer = [&]() -> asio::awaitable<void> {
      co_await testsupport::sleepFor(20ms);
      client->close();
    };
    const async::IoResult r = co_await (reader() && closer());
    EXPECT_EQ(r.ec, async::ConnErrc::closed) << r.ec.message();
    auto w = co_await client->writeAll(asio::buffer("x", 1));
    EXPECT_EQ(w.ec, async::ConnErrc::closed);
  });
}

TEST_P(TlsConnTest, ReadDeadlinePassesWhileWaitingForRecords) {
  asio::io_context ioc;
  auto [client, server] = handshakePair(ioc);
  ASSERT_TRUE(client && server);
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    client->setReadDeadline(async::Clock::now() + 30ms);
    char buf[8];
    auto r = co_await client->readSome(asio::buffer(buf));
    EXPECT_EQ(r.ec, asio::error::timed_out) << r.ec.message();
    // Moving the deadline away makes the connection usable again.
    client->setReadDeadline(async::kNoDeadline);
    co_await server->writeAll(asio::buffer("y", 1));
    r = co_await client->readSome(asio::buffer(buf));
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.bytes, 1u);
  });
}

// A read that emptied the socket waits for it before reading again; what
// came in between, or how the peer ended, must still be seen at once.
TEST_P(TlsConnTest, WhatArrivesBetweenReadsIsNotMissed) {
  enum class Then { write, readInPieces, writeAndClose, reset };
  for (const Then then : {Then::write, Then::readInPieces, Then::writeAndClose, Then::reset}) {
    SCOPED_TRACE(static_cast<int>(then));
    asio::io_context ioc;
    auto [client, server] = handshakePair(ioc);
    ASSERT_TRUE(client && server);
    runCoro(ioc, [&]() -> asio::awaitable<void> {
      char buf[256];
      // A guard: a wake-up that went missing fails the read instead of hanging it.
      client->setReadDeadline(async::Clock::now() + 3s);
      for (int round = 0; round < 20; ++round) {
        co_await server->writeAll(asio::buffer("ping", 4));
        // The bytes land, and the loop takes in their readiness, while no
        // read waits; half the rounds read straight away.
        if (round % 2 == 0) co_await testsupport::sleepFor(5ms);
        auto r = co_await client->readSome(asio::buffer(buf));
        EXPECT_FALSE(r.ec) << "round " << round << ": " << r.ec.message();
        EXPECT_EQ(std::string(buf, r.bytes), "ping");
      }
      async::IoResult r;
      switch (then) {
        case Then::write:
          co_await server->writeAll(asio::buffer("late", 4));
          co_await testsupport::sleepFor(5ms);
          r = co_await client->readSome(asio::buffer(buf));
          EXPECT_FALSE(r.ec) << r.ec.message();
          EXPECT_EQ(std::string(buf, r.bytes), "late");
          break;
        case Then::readInPieces: {
          // The socket is empty after the first piece; the rest is already
          // decrypted and must not wait for more to arrive.
          co_await server->writeAll(asio::buffer("abcdef", 6));
          std::string got;
          while (got.size() < 6) {
            r = co_await client->readSome(asio::buffer(buf, 2));
            if (r.ec) break;
            got.append(buf, r.bytes);
          }
          EXPECT_FALSE(r.ec) << r.ec.message();
          EXPECT_EQ(got, "abcdef");
          break;
        }
        case Then::writeAndClose:
          co_await server->writeAll(asio::buffer("bye", 3));
          server->close();
          co_await testsupport::sleepFor(5ms);
          r = co_await client->readSome(asio::buffer(buf));
          EXPECT_EQ(std::string(buf, r.bytes), "bye");
          r = co_await client->readSome(asio::buffer(buf));
          EXPECT_EQ(r.ec, asio::error::eof) << r.ec.message();
          break;
        case Then::reset:
          resetServer(server);
          co_await testsupport::sleepFor(5ms);
          r = co_await client->readSome(asio::buffer(buf));
          EXPECT_TRUE(r.ec);
          EXPECT_NE(r.ec, asio::error::timed_out);
          break;
      }
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, TlsConnTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("AsioPeer") : std::string("OwnPeer"); });

// Handshake failures come back as errors, never as a hang.
TEST(TlsConnHandshake, FailuresComeBackAsErrors) {
  struct Case {
    const char* name;
    // What the other end of the socket does instead of a TLS handshake.
    std::function<void(tcp::socket&)> peer;
    std::function<bool(const boost::system::error_code&)> expected;
  };
  const std::vector<Case> cases{
      {"silent peer hits the deadline", [](tcp::socket&) {},
       [](const auto& ec) { return ec == asio::error::timed_out; }},
      {"peer hangs up", [](tcp::socket& s) { s.close(); },
       [](const auto& ec) { return ec == asio::error::eof || ec == asio::error::connection_reset; }},
      {"peer speaks plain text",
       [](tcp::socket& s) { asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n"))); },
       [](const auto& ec) { return ec.category() == asio::error::get_ssl_category(); }},
  };
  auto serverCtx = testsupport::serverContext(testsupport::selfSigned({"localhost"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    auto socks = connectSockets(ioc);
    c.peer(socks.client);
    auto server = async::TlsConn::create(std::move(socks.server), SSL_new(serverCtx->native_handle()));
    server->setDeadline(async::Clock::now() + 100ms);
    runCoro(ioc, [&]() -> asio::awaitable<void> {
      const auto ec = co_await server->handshake(async::TlsConn::Role::server);
      EXPECT_TRUE(c.expected(ec)) << ec.message();
    });
  }
}


asio::awaitable<std::uint64_t> receiveCount(std::shared_ptr<async::TlsConn> conn, std::uint64_t size) {
  std::vector<char> buf(64 * 1024);
  std::uint64_t got = 0;
  while (got < size) {
    const auto r = co_await conn->readSome(asio::buffer(buf));
    got += r.bytes;
    if (r.ec) break;
  }
  co_return got;
}

// A write cut short by its deadline leaves the peer a record it cannot read
// past: every later write must fail the same way instead of sending after it.
TEST(TlsConnWrite, WriteCutShortFailsEveryLaterWrite) {
  asio::io_context ioc;
  auto p = testsupport::tlsConnPair(ioc);
  ASSERT_TRUE(p.client && p.server);
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    // The peer reads nothing, so the socket buffers fill mid-message.
    const std::vector<char> big(16 * 1024 * 1024, 'm');
    p.client->setWriteDeadline(async::Clock::now() + 100ms);
    auto w = co_await p.client->writeAll(asio::buffer(big));
    EXPECT_EQ(w.ec, asio::error::timed_out) << w.ec.message();
    EXPECT_LE(p.client->outgoingCapacity(), async::TlsConn::kKeepOutgoing);
    // Moving the deadline away does not mend the stream.
    p.client->setWriteDeadline(async::kNoDeadline);
    w = co_await p.client->writeAll(asio::buffer("next", 4));
    EXPECT_EQ(w.ec, asio::error::timed_out) << w.ec.message();
    EXPECT_EQ(w.bytes, 0u);
    p.client->close();
    w = co_await p.client->writeAll(asio::buffer("next", 4));
    EXPECT_EQ(w.ec, async::ConnErrc::closed);
  }, 10s);
}

// A deadline that has passed before anything was sealed leaves the stream
// whole: the write is refused, and the next one after the deadline moves
// goes through.
TEST(TlsConnWrite, DeadlinePassedBeforeTheWriteLeavesTheStreamUsable) {
  asio::io_context ioc;
  auto p = testsupport::tlsConnPair(ioc);
  ASSERT_TRUE(p.client && p.server);
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    p.client->setWriteDeadline(async::Clock::now());
    auto w = co_await p.client->writeAll(asio::buffer("early", 5));
    EXPECT_EQ(w.ec, asio::error::timed_out) << w.ec.message();
    p.client->setWriteDeadline(async::kNoDeadline);
    w = co_await p.client->writeAll(asio::buffer("later", 5));
    EXPECT_FALSE(w.ec) << w.ec.message();
    char buf[16];
    auto r = co_await p.server->readSome(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, r.bytes), "later");
  });
}

// One large message must not leave its size behind in the connection.
TEST(TlsConnWrite, OutgoingRoomShrinksAfterALargeWrite) {
  asio::io_context ioc;
  auto p = testsupport::tlsConnPair(ioc);
  ASSERT_TRUE(p.client && p.server);
  constexpr std::uint64_t kSize = 4 * 1024 * 1024;
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    const std::vector<char> big(kSize, 'b');
    auto [w, got] = co_await (p.client->writeAll(asio::buffer(big)) && receiveCount(p.server, kSize));
    EXPECT_FALSE(w.ec) << w.ec.message();
    EXPECT_EQ(got, kSize);
    EXPECT_LE(p.client->outgoingCapacity(), async::TlsConn::kKeepOutgoing);
    // Copy-sized writes keep their room between writes, and it stays modest.
    const std::vector<char> block(32 * 1024, 'c');
    auto [w2, got2] = co_await (p.client->writeAll(asio::buffer(block)) && receiveCount(p.server, block.size()));
    EXPECT_FALSE(w2.ec) << w2.ec.message();
    EXPECT_GT(p.client->outgoingCapacity(), block.size());
    EXPECT_LE(p.client->outgoingCapacity(), async::TlsConn::kKeepOutgoing);
  }, 10s);
}

}  // namespace

namespace {

// Every end of a TLS connection is a close_notify, so the peer can tell it
// from a cut: a close sends it, and a half-close sends it while reading goes
// on, under TLS 1.3 and 1.2 alike.
class TlsConnEnd : public ::testing::TestWithParam<int> {
 protected:
  testsupport::ConnPair<async::TlsConn> pair(asio::io_context& ioc) {
    asio::ssl::context clientCtx(asio::ssl::context::tls_client);
    SSL_CTX_set_max_proto_version(clientCtx.native_handle(), GetParam());
    auto serverCtx = testsupport::serverContext(testsupport::selfSigned({"localhost"}));
    auto socks = connectSockets(ioc);
    testsupport::ConnPair<async::TlsConn> p{
        async::TlsConn::create(std::move(socks.client), SSL_new(clientCtx.native_handle())),
        async::TlsConn::create(std::move(socks.server), SSL_new(serverCtx->native_handle()))};
    runCoro(ioc, [&]() -> asio::awaitable<void> {
      auto [c, s] = co_await (p.client->handshake(async::TlsConn::Role::client) &&
                              p.server->handshake(async::TlsConn::Role::server));
      EXPECT_FALSE(c) << c.message();
      EXPECT_FALSE(s) << s.message();
    });
    return p;
  }
  static bool heardCloseNotify(const async::TlsConn& c) {
    return (SSL_get_shutdown(c.nativeHandle()) & SSL_RECEIVED_SHUTDOWN) != 0;
  }
};

TEST_P(TlsConnEnd, CloseSendsCloseNotify) {
  asio::io_context ioc;
  auto p = pair(ioc);
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    co_await p.server->writeAll(asio::buffer("bye", 3));
    p.server->close();
    char buf[16];
    auto r = co_await p.client->readSome(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, r.bytes), "bye");
    r = co_await p.client->readSome(asio::buffer(buf));
    EXPECT_EQ(r.ec, asio::error::eof) << r.ec.message();
  });
  EXPECT_TRUE(heardCloseNotify(*p.client));
}

TEST_P(TlsConnEnd, HalfCloseLetsTheAnswerThrough) {
  asio::io_context ioc;
  auto p = pair(ioc);
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE((co_await p.client->writeAll(asio::buffer("ask", 3))).ec);
    EXPECT_FALSE(co_await p.client->closeWrite());
    // Writing after the end is refused rather than sent past it.
    EXPECT_TRUE((co_await p.client->writeAll(asio::buffer("more", 4))).ec);
    char buf[16];
    auto r = co_await p.server->readSome(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, r.bytes), "ask");
    r = co_await p.server->readSome(asio::buffer(buf));
    EXPECT_EQ(r.ec, asio::error::eof) << r.ec.message();
    EXPECT_TRUE(heardCloseNotify(*p.server));
    EXPECT_FALSE((co_await p.server->writeAll(asio::buffer("answer", 6))).ec);
    EXPECT_FALSE(co_await p.server->closeWrite());
    r = co_await p.client->readSome(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, r.bytes), "answer");
    r = co_await p.client->readSome(asio::buffer(buf));
    EXPECT_EQ(r.ec, asio::error::eof) << r.ec.message();
    EXPECT_TRUE(heardCloseNotify(*p.client));
  });
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsConnEnd, ::testing::Values(TLS1_3_VERSION, TLS1_2_VERSION),
                         [](const auto& info) { return info.param == TLS1_3_VERSION ? "Tls13" : "Tls12"; });

// Asio's TLS stream as a connection: a write cut short by its deadline may
// have sent part of a record, so it fails every later write as well.
TEST(AsioTlsConnWrite, WriteCutShortFailsEveryLaterWrite) {
  asio::io_context ioc;
  asio::ssl::context clientCtx(asio::ssl::context::tls_client);
  auto serverCtx = testsupport::serverContext(testsupport::selfSigned({"localhost"}));
  auto socks = connectSockets(ioc);
  auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socks.client), clientCtx);
  auto server = async::TlsConn::create(std::move(socks.server), SSL_new(serverCtx->native_handle()));
  std::shared_ptr<async::AsioTlsConn> client;
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    auto [s, c] = co_await (server->handshake(async::TlsConn::Role::server) &&
                            stream->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable)));
    EXPECT_FALSE(std::get<0>(c));
    EXPECT_FALSE(s);
    client = async::AsioTlsConn::create(std::move(*stream));
  });
  ASSERT_TRUE(client);
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    client->setWriteDeadline(async::Clock::now());
    auto w = co_await client->writeAll(asio::buffer("early", 5));
    // Refused before anything left: not final.
    EXPECT_EQ(w.ec, asio::error::timed_out);
    const std::vector<char> big(16 * 1024 * 1024, 'm');
    client->setWriteDeadline(async::Clock::now() + 100ms);
    w = co_await client->writeAll(asio::buffer(big));
    EXPECT_EQ(w.ec, asio::error::timed_out) << w.ec.message();
    client->setWriteDeadline(async::kNoDeadline);
    w = co_await client->writeAll(asio::buffer("next", 4));
    EXPECT_EQ(w.ec, asio::error::timed_out) << w.ec.message();
    EXPECT_EQ(w.bytes, 0u);
  }, 10s);
}

}  // namespace
