// Asio's and Beast's algorithms over our connections in their Asio shape:
// whole HTTP exchanges on plain TCP and on our TLS, the end of the stream as
// Beast expects it, a message of many pieces leaving as one write, and the
// connection's deadlines and the caller's cancellation reaching a pending
// operation.
#include "async/stream_conn.hpp"
#include "async/tuple_token.hpp"
#include "conn_pair.hpp"
#include "run_coro.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <string>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testsupport::runCoro;

using async::kTok;

// An Asio operation's (error, bytes) as one value, so two can run at once
// under `&&`, which would flatten their tuples together.
template <class Op>
asio::awaitable<async::IoResult> io(Op op) {
  auto [ec, n] = co_await std::move(op);
  co_return async::IoResult{ec, n};
}

enum class Transport { tcp, tls };

class StreamConnAsioTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    auto p = testsupport::streamConnPair(ioc, GetParam() == Transport::tls);
    client = p.client;
    server = p.server;
    ASSERT_TRUE(client && server);
  }

  asio::io_context ioc;
  async::StreamConnPtr client;
  async::StreamConnPtr server;
};

// A body larger than a read and than a TLS record, in a pattern that shows
// a lost or repeated block.
std::string patternBody(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return s;
}

TEST_P(StreamConnAsioTest, BeastHttpExchangeThenEndOfStream) {
  const std::string body = patternBody(300 * 1024);
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    auto& cs = *client;
    auto& ss = *server;

    http::request<http::string_body> req{http::verb::post, "/upload?x=1", 11};
    req.set(http::field::host, "origin.test");
    req.set("X-Trace", "abc");
    req.body() = "ping";
    req.prepare_payload();
    auto [wec, wn] = co_await http::async_write(cs, req, kTok);
    EXPECT_FALSE(wec) << wec.message();

    boost::beast::flat_buffer sbuf;
    http::request<http::string_body> got;
    auto [rec, rn] = co_await http::async_read(ss, sbuf, got, kTok);
    EXPECT_FALSE(rec) << rec.message();
    EXPECT_EQ(got.method(), http::verb::post);
    EXPECT_EQ(got.target(), "/upload?x=1");
    EXPECT_EQ(got["X-Trace"], "abc");
    EXPECT_EQ(got.body(), "ping");

    // Chunked, so the head, each chunk's size line and the body pieces
    // arrive as separate buffers to gather.
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "text/plain");
    res.chunked(true);
    res.body() = body;
    auto [sec, sn] = co_await http::async_write(ss, res, kTok);
    EXPECT_FALSE(sec) << sec.message();

    boost::beast::flat_buffer cbuf;
    http::response<http::string_body> back;
    auto [cec, cn] = co_await http::async_read(cs, cbuf, back, kTok);
    EXPECT_FALSE(cec) << cec.message();
    EXPECT_EQ(back.result(), http::status::ok);
    EXPECT_EQ(back.body().size(), body.size());
    EXPECT_TRUE(back.body() == body);

    // The client hangs up between messages: Beast calls that a clean end.
    client->close();
    http::request<http::string_body> none;
    auto [eec, en] = co_await http::async_read(ss, sbuf, none, kTok);
    EXPECT_EQ(eec, http::error::end_of_stream) << eec.message();
  }, 10s);
}

TEST_P(StreamConnAsioTest, AsioReadAndWriteAlgorithmsMoveEveryByte) {
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    auto& cs = *client;
    auto& ss = *server;
    const std::string a = "head|", b = patternBody(100 * 1024), c = "|tail";
    const std::array<asio::const_buffer, 4> pieces{asio::buffer(a), asio::const_buffer(), asio::buffer(b),
                                                   asio::buffer(c)};
    std::string in(a.size() + b.size() + c.size(), '\0');
    auto [w, r] = co_await (io(asio::async_write(cs, pieces, kTok)) && io(asio::async_read(ss, asio::buffer(in), kTok)));
    EXPECT_FALSE(w.ec) << w.ec.message();
    EXPECT_EQ(w.bytes, in.size());
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_TRUE(in == a + b + c);

    // Nothing to read into completes at once with nothing.
    auto [eec, en] = co_await ss.async_read_some(asio::mutable_buffer(), kTok);
    EXPECT_FALSE(eec);
    EXPECT_EQ(en, 0u);

    // A plain end of the stream is eof, with the bytes before it delivered.
    co_await client->writeAll(asio::buffer("bye", 3));
    client->close();
    std::string rest;
    auto [xec, xn] = co_await asio::async_read(ss, asio::dynamic_buffer(rest), kTok);
    EXPECT_EQ(xec, asio::error::eof) << xec.message();
    EXPECT_EQ(rest, "bye");
  });
}

TEST_P(StreamConnAsioTest, ReadDeadlineFailsPendingReadSome) {
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    auto& ss = *server;
    char buf[16];
    const auto start = async::Clock::now();
    server->setReadDeadline(start + 30ms);
    auto [ec, n] = co_await ss.async_read_some(asio::buffer(buf), kTok);
    EXPECT_EQ(ec, asio::error::timed_out) << ec.message();
    EXPECT_EQ(n, 0u);
    EXPECT_GE(async::Clock::now() - start, 30ms);

    // Moved by another task while Beast is waiting for a message head.
    server->setReadDeadline(async::kNoDeadline);
    auto mover = [&]() -> asio::awaitable<void> {
      co_await testsupport::sleepFor(20ms);
      server->setReadDeadline(async::Clock::now());
    };
    boost::beast::flat_buffer sbuf;
    http::request<http::string_body> req;
    const async::IoResult read = co_await (io(http::async_read(ss, sbuf, req, kTok)) && mover());
    EXPECT_EQ(read.ec, asio::error::timed_out) << read.ec.message();
  });
}

TEST_P(StreamConnAsioTest, CancellingTheCallerEndsTheReadAndLeavesTheStreamUsable) {
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    auto& ss = *server;
    char buf[16];
    auto raced = co_await (ss.async_read_some(asio::buffer(buf), kTok) || testsupport::sleepFor(20ms));
    EXPECT_EQ(raced.index(), 1u);
    // The cancelled read is gone: the next one gets the data.
    co_await client->writeAll(asio::buffer("late", 4));
    auto [ec, n] = co_await ss.async_read_some(asio::buffer(buf), kTok);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(std::string(buf, n), "late");
  });
}

// The first `limit` bytes of `pieces`, one after the other.
std::string joined(const std::vector<asio::const_buffer>& pieces, std::size_t limit) {
  std::string s;
  for (const auto& b : pieces) s.append(static_cast<const char*>(b.data()), b.size());
  return s.substr(0, limit);
}

// Many small pieces (a message head's fields, a chunk's size line) go out
// in one write of the connection, up to the gathering bound; a first piece
// past the bound goes whole.
TEST_P(StreamConnAsioTest, OneWriteGathersSmallPiecesUpToTheBound) {
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    const std::string piece(100, 'p'), big = patternBody(async::WriteBuffers::kGatherLimit + 1000);
    struct Case {
      const char* name;
      std::vector<asio::const_buffer> pieces;
      std::size_t expect;
    };
    const std::vector<asio::const_buffer> small(30, asio::buffer(piece));
    std::vector<asio::const_buffer> many(1000, asio::buffer(piece));
    std::vector<asio::const_buffer> pastBound{asio::buffer(piece)};
    for (int i = 0; i < 3; ++i) pastBound.push_back(asio::buffer(big.data(), 30 * 1024));
    const Case cases[] = {
        {"thirty small pieces", small, small.size() * piece.size()},
        {"more pieces than one gathered send takes", many, async::WriteBuffers::kMaxPieces * piece.size()},
        {"pieces past the bound", pastBound, async::WriteBuffers::kGatherLimit},
        {"a first piece past the bound", {asio::buffer(big), asio::buffer(piece)}, big.size()},
    };
    for (const Case& c : cases) {
      std::string in(c.expect, '\0');
      auto [w, r] = co_await (io(client->async_write_some(c.pieces, kTok)) &&
                              io(asio::async_read(*server, asio::buffer(in), kTok)));
      EXPECT_FALSE(w.ec) << c.name << ": " << w.ec.message();
      EXPECT_EQ(w.bytes, c.expect) << c.name;
      EXPECT_FALSE(r.ec) << c.name << ": " << r.ec.message();
      EXPECT_TRUE(in == joined(c.pieces, c.expect)) << c.name << ": the bytes differ";
    }
  });
}

// A gathered write the socket takes in parts (its send buffer is small and
// the reader slow) still sends every piece once, in order.
TEST(StreamConnAsio, GatheredWriteTakenInPartsKeepsTheOrder) {
  asio::io_context ioc;
  auto p = testsupport::tcpConnPair(ioc);
  p.client->stream().set_option(asio::socket_base::send_buffer_size(4096));
  p.server->stream().set_option(asio::socket_base::receive_buffer_size(4096));
  std::vector<std::string> texts;
  std::vector<asio::const_buffer> pieces;
  for (int i = 0; i < 60; ++i) texts.push_back(patternBody(1000 + static_cast<std::size_t>(i)).substr(i % 7));
  for (const auto& t : texts) pieces.push_back(asio::buffer(t));
  const std::string want = joined(pieces, 64 * 1024);
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    auto reader = [&]() -> asio::awaitable<async::IoResult> {
      std::string got;
      char buf[512];
      asio::steady_timer pause(ioc);
      while (got.size() < want.size()) {
        pause.expires_after(1ms);
        co_await pause.async_wait(kTok);
        auto [ec, n] = co_await p.server->async_read_some(asio::buffer(buf), kTok);
        if (ec) co_return async::IoResult{ec, got.size()};
        got.append(buf, n);
      }
      EXPECT_TRUE(got == want) << "the bytes differ";
      co_return async::IoResult{{}, got.size()};
    };
    auto [w, r] = co_await (io(p.client->async_write_some(pieces, kTok)) && reader());
    EXPECT_FALSE(w.ec) << w.ec.message();
    EXPECT_EQ(w.bytes, want.size());
    EXPECT_FALSE(r.ec) << r.ec.message();
  });
}

INSTANTIATE_TEST_SUITE_P(Transports, StreamConnAsioTest, ::testing::Values(Transport::tcp, Transport::tls),
                         [](const auto& info) { return info.param == Transport::tcp ? "Tcp" : "Tls"; });


// A TLS write of many pieces is sealed as one record, not one per piece: the
// peer's socket receives a single application-data record.
TEST(StreamConnAsio, TlsWriteOfManyPiecesIsOneRecord) {
  asio::io_context ioc;
  auto pair = testsupport::tlsConnPair(ioc);
  ASSERT_TRUE(pair.client && pair.server);
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    const std::string piece(100, 'p');
    const std::vector<asio::const_buffer> pieces(30, asio::buffer(piece));
    auto [ec, n] = co_await pair.client->async_write_some(pieces, kTok);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, pieces.size() * piece.size());
    // Read below the TLS layer what the client sent after its handshake.
    auto& raw = pair.server->socket();
    std::string wire;
    std::size_t records = 0;
    std::size_t plaintextRoom = 0;
    while (plaintextRoom < n) {
      char buf[8192];
      auto [rec, got] = co_await raw.async_read_some(asio::buffer(buf), kTok);
      if (rec) break;
      wire.append(buf, got);
      while (wire.size() >= 5) {
        const std::size_t len = (static_cast<unsigned char>(wire[3]) << 8) | static_cast<unsigned char>(wire[4]);
        if (wire.size() < 5 + len) break;
        if (wire[0] == 0x17) {
          ++records;
          plaintextRoom += len;
        }
        wire.erase(0, 5 + len);
      }
    }
    EXPECT_EQ(records, 1u);
  });
}

}  // namespace