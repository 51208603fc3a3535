// The WebSocket byte-stream adapter over real loopback WebSockets: message
// cutting and joining, refusal of text and oversize messages, the keep-alive
// and read deadline that detect a silent peer, and close without handshake.
#include "async/conn_errors.hpp"
#include "async/tuple_token.hpp"
#include "async/socket_conn.hpp"
#include "run_coro.hpp"
#include "tunnel/websocket_conn.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::runCoro;
using testsupport::sleepFor;

namespace {

using PlainWS = websocket::stream<tcp::socket>;
using Conn = tunnel::WebSocketConn<tcp::socket>;
using async::kTok;

// Short clocks so a silent peer is noticed within a test's patience.
tunnel::WebSocketTimings shortTimings() {
  tunnel::WebSocketTimings t;
  // Four ping intervals fit into one read timeout, so a peer that reads gets several chances to
  // answer before the deadline passes.
  t.readTimeout = 80ms;
  t.pingInterval = 20ms;
  t.writeTimeout = 50ms;
  return t;
}

// Clocks long enough never to interfere with a test.
tunnel::WebSocketTimings quietTimings() {
  tunnel::WebSocketTimings t;
  t.readTimeout = 60s;
  t.pingInterval = 60s;
  t.writeTimeout = 60s;
  return t;
}

// Tests move the client stream into the adapter and mostly keep the server stream as a bare Beast
// peer driven by hand. A stream that has been moved out must not be used through this struct
// again.
struct WSPair {
  std::unique_ptr<PlainWS> client;
  std::unique_ptr<PlainWS> server;
};

// A client and a server WebSocket over loopback TCP, opening handshake done.
WSPair openPair(asio::io_context& ioc) {
  tcp::acceptor acc(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket a(ioc), b(ioc);
  // The blocking connect returns before accept is called because the listening socket's backlog
  // completes the TCP handshake, so one thread can play both ends.
  a.connect(acc.local_endpoint());
  acc.accept(b);
  WSPair p{std::make_unique<PlainWS>(std::move(a)), std::make_unique<PlainWS>(std::move(b))};
  int done = 0;
  // Each side of the opening handshake waits for the other, so both are started before the context
  // runs. The handlers write to `done` by reference and have to finish inside this function.
  p.server->async_accept([&](beast::error_code ec) {
    EXPECT_FALSE(ec) << ec.message();
    ++done;
  });
  p.client->async_handshake("127.0.0.1", "/_connector/wss", [&](beast::error_code ec) {
    EXPECT_FALSE(ec) << ec.message();
    ++done;
  });
  // run_one_for returns 0 when no handler runs within 2 s, which ends the loop; a stuck handshake
  // then fails the count below instead of hanging the test.
  while (done < 2 && ioc.run_one_for(2s)) {
  }
  EXPECT_EQ(done, 2);
  // A context that runs out of work is left stopped, and a later run would return at once without
  // this restart.
  ioc.restart();
  return p;
}

struct Message {
  bool binary;
  std::string data;
};

// While this read is pending, Beast also answers pings and close frames from the other end. A peer
// without a pending read sends no pongs, and several tests depend on that difference. On an error
// the returned message is not meaningful, so check the code first.
asio::awaitable<std::pair<beast::error_code, Message>> readMessage(PlainWS& ws) {
  beast::flat_buffer buf;
  auto [ec, n] = co_await ws.async_read(buf, kTok);
  co_return std::pair{ec, Message{ws.got_binary(), beast::buffers_to_string(buf.data())}};
}

// `data` is held by reference across the suspension. A temporary string is fine only when the call
// is awaited in the same expression; spawning this coroutine with a temporary would leave the
// reference dangling.
asio::awaitable<beast::error_code> sendMessage(PlainWS& ws, const std::string& data, bool binary = true) {
  ws.binary(binary);
  auto [ec, n] = co_await ws.async_write(asio::buffer(data), kTok);
  co_return ec;
}

}  // namespace

TEST(WebSocketConn, WritesAreCutIntoBinaryMessagesOfAtMost32KiB) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> messages;
  };
  // The sizes sit on both sides of the cut: 32768 bytes still fit one message, 32769 give 32768 +
  // 1, and 98305 give three full messages and one byte. An empty write must send no message at
  // all.
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {32768, {32768}},
      {32769, {32768, 1}},
      {3 * 32768 + 1, {32768, 32768, 32768, 1}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.size);
    asio::io_context ioc;
    auto p = openPair(ioc);
    auto conn = tunnel::NewWebSocketConn(std::move(*p.client), quietTimings());
    runCoro(ioc, [&]() -> asio::awaitable<void> {
      const std::string data(tc.size, 'x');
      // Nothing reads on the server side yet, so this write completes into the socket buffers.
      // Much larger cases would need a reader running alongside.
      auto w = co_await conn->writeAll(asio::buffer(data));
      EXPECT_FALSE(w.ec);
      EXPECT_EQ(w.bytes, tc.size);
      // A marker message ends the sequence, so "nothing was sent" is seen too.
      co_await conn->writeAll(asio::buffer(std::string("END")));
      std::vector<std::size_t> sizes;
      for (;;) {
        auto [ec, m] = co_await readMessage(*p.server);
        EXPECT_FALSE(ec) << ec.message();
        if (ec || m.data == "END") break;
        EXPECT_TRUE(m.binary);
        EXPECT_EQ(m.data, std::string(m.data.size(), 'x'));
        sizes.push_back(m.data.size());
      }
      EXPECT_EQ(sizes, tc.messages);
      conn->close();
    });
  }
}

// Two writes started together must not mix their messages, or the byte stream would be corrupted
// for the reader. Each write is 98309 bytes, cut into three full messages and one of 5 bytes,
// which makes eight messages in all.
TEST(WebSocketConn, ConcurrentWritesKeepTheirPiecesTogether) {
  asio::io_context ioc;
  auto p = openPair(ioc);
  auto conn = tunnel::NewWebSocketConn(std::move(*p.client), quietTimings());
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    const std::string a(3 * 32768 + 5, 'a'), b(3 * 32768 + 5, 'b');
    auto [ra, rb] = co_await (conn->writeAll(asio::buffer(a)) && conn->writeAll(asio::buffer(b)));
    EXPECT_FALSE(ra.ec);
    EXPECT_FALSE(rb.ec);
    std::string order;
    for (int i = 0; i < 8; ++i) {
      auto [ec, m] = co_await readMessage(*p.server);
      if (ec) break;
      // One letter per message tells which write it came from.
      order.push_back(m.data.front());
    }
    // Either write may go first, but an order such as "aabbaabb" means the pieces were
    // interleaved.
    EXPECT_TRUE(order == "aaaabbbb" || order == "bbbbaaaa") << order;
    conn->close();
  });
}

TEST(WebSocketConn, ReadsReturnBytesOfOneMessageAtATime) {
  asio::io_context ioc;
  auto p = openPair(ioc);
  auto conn = tunnel::NewWebSocketConn(std::move(*p.client), quietTimings());
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    co_await sendMessage(*p.server, "0123456789");
    co_await sendMessage(*p.server, "");  // empty messages carry nothing to read
    co_await sendMessage(*p.server, "abc");
    std::vector<std::string> got;
    // The buffer is smaller than the first message, so its ten bytes come back as 4, 4 and 2. The
    // third read has room for two more bytes, yet it must not be filled up from "abc".
    char buf[4];
    for (int i = 0; i < 4; ++i) {
      auto r = co_await conn->readSome(asio::buffer(buf));
      EXPECT_FALSE(r.ec) << r.ec.message();
      got.emplace_back(buf, r.bytes);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"0123", "4567", "89", "abc"}));

    // With every message consumed, the next read waits for a new one.
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      co_await sleepFor(40ms);
      co_await sendMessage(*p.server, "late");
    }, asio::detached);
    const auto start = async::Clock::now();
    auto r = co_await conn->readSome(asio::buffer(buf));
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(std::string(buf, r.bytes), "late");
    // The bound lies 10 ms under the peer's sleep to leave slack for when the two clocks start.
    EXPECT_GE(async::Clock::now() - start, 30ms);

    // An empty buffer reads nothing and does not wait.
    r = co_await conn->readSome(asio::buffer(buf, 0));
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.bytes, 0u);
    conn->close();
  });
}

TEST(WebSocketConn, TextMessageClosesTheAdapter) {
  asio::io_context ioc;
  auto p = openPair(ioc);
  auto conn = tunnel::NewWebSocketConn(std::move(*p.client), quietTimings());
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    co_await sendMessage(*p.server, "hello", false);
    char buf[16];
    auto r = co_await conn->readSome(asio::buffer(buf));
    // The refused message must surface as an error with no bytes, not as data the caller could
    // mistake for tunnel traffic.
    EXPECT_EQ(r.ec, tunnel::WebSocketErrc::textMessage);
    EXPECT_EQ(r.ec.message(), "connector requires binary websocket frames");
    EXPECT_EQ(r.bytes, 0u);
    auto w = co_await conn->writeAll(asio::buffer("x", 1));
    // The test has not called close() itself, so this error shows that the refusal closed the
    // adapter.
    EXPECT_EQ(w.ec, async::ConnErrc::closed);
    // The peer sees the connection end, without a closing handshake.
    auto [ec, m] = co_await readMessage(*p.server);
    EXPECT_TRUE(ec);
    // Beast reports error::closed when a close frame was received; any other error means the
    // connection simply ended.
    EXPECT_NE(ec, websocket::error::closed);
  });
}

TEST(WebSocketConn, IncomingMessagesAreLimitedTo64KiB) {
  struct Case {
    std::size_t size;
    bool accepted;
  };
  // The limit is inclusive: 65536 bytes pass and one more is refused.
  for (const auto& tc : {Case{65536, true}, Case{65537, false}}) {
    SCOPED_TRACE(tc.size);
    asio::io_context ioc;
    auto p = openPair(ioc);
    auto conn = tunnel::NewWebSocketConn(std::move(*p.client), quietTimings());
    runCoro(ioc, [&]() -> asio::awaitable<void> {
      // The peer keeps reading so it receives the close frame and answers it.
      std::optional<websocket::close_reason> reason;
      asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
        co_await sendMessage(*p.server, std::string(tc.size, 'z'));
        auto [ec, m] = co_await readMessage(*p.server);
        if (ec == websocket::error::closed) reason = p.server->reason();
      }, asio::detached);
      // Larger than either message, so the adapter's limit is what is tested and not the room in
      // the buffer.
      std::vector<char> buf(128 * 1024);
      std::size_t total = 0;
      async::IoResult r;
      // The adapter may hand a message over in pieces, so the bytes are summed until the whole
      // size or an error arrives.
      while (total < tc.size) {
        r = co_await conn->readSome(asio::buffer(buf));
        total += r.bytes;
        if (r.ec) break;
      }
      if (tc.accepted) {
        EXPECT_FALSE(r.ec) << r.ec.message();
        EXPECT_EQ(total, tc.size);
        conn->close();
      } else {
        EXPECT_EQ(r.ec, websocket::error::message_too_big);
        // Leaves time for the close frame to reach the peer's pending read, which then fills in
        // `reason`. Unlike a text message, an oversize one is refused with a close frame.
        co_await sleepFor(50ms);
        EXPECT_TRUE(reason.has_value());
        // The default close_reason keeps this check from reading an empty optional when the
        // expectation above has already failed.
        EXPECT_EQ(reason.value_or(websocket::close_reason{}).code, websocket::close_code::too_big);
        conn->close();
      }
    });
  }
}

// The peer never reads, so it never answers a ping: only the read deadline
// can end the wait, data and the peer's own pings notwithstanding.
TEST(WebSocketConn, OnlyPongsRenewTheReadDeadline) {
  struct Case {
    const char* name;
    bool peerSendsData;
  };
  for (const auto& tc : {Case{"silent peer", false}, Case{"peer sends data and pings but never reads", true}}) {
    SCOPED_TRACE(tc.name);
    asio::io_context ioc;
    auto p = openPair(ioc);
    auto conn = tunnel::NewWebSocketConn(std::move(*p.client), shortTimings());
    runCoro(ioc, [&]() -> asio::awaitable<void> {
      bool stop = false;
      if (tc.peerSendsData) {
        asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
          while (!stop) {
            // The results are ignored because these sends are expected to fail once the adapter
            // has closed.
            co_await sendMessage(*p.server, "tick");
            co_await p.server->async_ping({}, kTok);
            co_await sleepFor(10ms);
          }
        }, asio::detached);
      }
      const auto start = async::Clock::now();
      char buf[64];
      async::IoResult r;
      // With a talking peer many reads succeed first, a "tick" about every 10 ms. If data or
      // incoming pings renewed the 80 ms deadline, this loop would not end.
      do {
        r = co_await conn->readSome(asio::buffer(buf));
      } while (!r.ec);
      stop = true;
      const auto took = async::Clock::now() - start;
      EXPECT_EQ(r.ec, asio::error::timed_out) << r.ec.message();
      EXPECT_GE(took, 70ms);
      EXPECT_LT(took, 1s);
      conn->close();
      // The spawned loop refers to `stop` in this coroutine's frame. Waiting longer than its 10 ms
      // sleep lets it see the flag and leave while the flag still exists.
      co_await sleepFor(20ms);
    });
  }
}

TEST(WebSocketConn, PongsKeepAnIdleConnectionAlive) {
  asio::io_context ioc;
  auto p = openPair(ioc);
  auto conn = tunnel::NewWebSocketConn(std::move(*p.client), shortTimings());
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    // A reading peer answers every ping; it speaks only after several read
    // timeouts' worth of silence.
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      // No data message is expected here; the read is pending only so that Beast answers the
      // adapter's pings. It ends with an error when the connection closes.
      co_await readMessage(*p.server);
    }, asio::detached);
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      co_await sleepFor(300ms);
      // Beast allows one read and one write in progress on a stream at the same time, so this does
      // not disturb the pending read above.
      co_await sendMessage(*p.server, "still here");
    }, asio::detached);
    char buf[64];
    // A single read waits through 300 ms, almost four read timeouts of 80 ms, so pongs must extend
    // the deadline of a read that is already waiting.
    auto r = co_await conn->readSome(asio::buffer(buf));
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(std::string(buf, r.bytes), "still here");
    conn->close();
    co_await sleepFor(20ms);
  });
}

TEST(WebSocketConn, ZeroReadDeadlineMovesTheDeadlineAheadButNeverRemovesIt) {
  asio::io_context ioc;
  auto p = openPair(ioc);
  auto conn = tunnel::NewWebSocketConn(std::move(*p.client), shortTimings());
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    const auto start = async::Clock::now();
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      co_await sleepFor(50ms);
      conn->setReadDeadline(async::kNoDeadline);  // now + 80 ms, past the first deadline
    }, asio::detached);
    char buf[8];
    auto r = co_await conn->readSome(asio::buffer(buf));
    const auto took = async::Clock::now() - start;
    EXPECT_EQ(r.ec, asio::error::timed_out);
    // The call at 50 ms moves the deadline to about 130 ms, and 120 leaves some slack. An ignored
    // call would end the read near 80 ms; a removed deadline would leave it waiting, since this
    // peer sends no pongs.
    EXPECT_GE(took, 120ms);
    EXPECT_LT(took, 1s);
    conn->close();
    co_await sleepFor(20ms);
  });
}

TEST(WebSocketConn, WriteThatCannotBeSentFailsWithTheBytesOfCompleteMessages) {
  asio::io_context ioc;
  auto p = openPair(ioc);
  // Small socket buffers fill quickly while the peer does not read.
  asio::socket_base::send_buffer_size snd(4096);
  asio::socket_base::receive_buffer_size rcv(4096);
  // The options are set before the client stream is moved into the adapter, while it can still be
  // reached through the pair.
  beast::get_lowest_layer(*p.client).set_option(snd);
  beast::get_lowest_layer(*p.server).set_option(rcv);
  auto conn = tunnel::NewWebSocketConn(std::move(*p.client), shortTimings());
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    // 8 MiB is far more than the sockets can hold, so the write has to stall partway.
    const std::string data(8 * 1024 * 1024, 'w');
    const auto start = async::Clock::now();
    auto w = co_await conn->writeAll(asio::buffer(data));
    // Both outcomes are accepted: the write running into a time limit, or finding the connection
    // already closed.
    EXPECT_TRUE(w.ec == asio::error::timed_out || w.ec == async::ConnErrc::closed) << w.ec.message();
    EXPECT_LT(w.bytes, data.size());
    // Only whole messages count. With three sent and the fourth stuck, the result is 3 × 32768 =
    // 98304, without the part of the fourth that may have left. Zero is valid too.
    EXPECT_EQ(w.bytes % tunnel::kWebSocketMaxWrite, 0u);
    EXPECT_LT(async::Clock::now() - start, 2s);
    conn->close();
  });
}

TEST(WebSocketConn, CloseEndsEverythingAtOnceAndTwiceIsHarmless) {
  asio::io_context ioc;
  auto p = openPair(ioc);
  auto conn = tunnel::NewWebSocketConn(std::move(*p.client), quietTimings());
  const auto remote = conn->remoteAddress();
  EXPECT_EQ(remote, async::endpointText(beast::get_lowest_layer(*p.server).local_endpoint()));
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      co_await sleepFor(10ms);
      // The read below is already waiting at this point, and with the 60 s clocks only the close
      // can end it promptly.
      conn->close();
      conn->close();
    }, asio::detached);
    char buf[8];
    auto r = co_await conn->readSome(asio::buffer(buf));
    EXPECT_EQ(r.ec, async::ConnErrc::closed);
    // A read started after the close must fail the same way as the one that was interrupted.
    r = co_await conn->readSome(asio::buffer(buf));
    EXPECT_EQ(r.ec, async::ConnErrc::closed);
    auto w = co_await conn->writeAll(asio::buffer("x", 1));
    EXPECT_EQ(w.ec, async::ConnErrc::closed);
    auto [ec, m] = co_await readMessage(*p.server);
    EXPECT_TRUE(ec);
    EXPECT_NE(ec, websocket::error::closed);  // no closing handshake
  });
  // The address must stay available after the close, when the socket can no longer be asked for
  // its peer.
  EXPECT_EQ(conn->remoteAddress(), remote);
}

TEST(WebSocketConn, BothEndsCanWrapTheirWebSocket) {
  asio::io_context ioc;
  auto p = openPair(ioc);
  auto client = tunnel::NewWebSocketConn(std::move(*p.client), quietTimings());
  auto server = tunnel::NewWebSocketConn(std::move(*p.server), quietTimings());
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    const std::string up(100000, 'u');
    // 100000 bytes travel as three full messages and one of 1696 bytes, so the reader has to join
    // several reads to get them back.
    co_await client->writeAll(asio::buffer(up));
    std::string got;
    std::vector<char> buf(70000);
    while (got.size() < up.size()) {
      auto r = co_await server->readSome(asio::buffer(buf));
      if (r.ec) break;
      got.append(buf.data(), r.bytes);
    }
    EXPECT_EQ(got, up);
    co_await server->writeAll(asio::buffer(std::string("down")));
    // One read is enough here because "down" travels as a single message and fits the buffer.
    auto r = co_await client->readSome(asio::buffer(buf));
    EXPECT_EQ(std::string(buf.data(), r.bytes), "down");
    client->close();
    server->close();
  });
}
