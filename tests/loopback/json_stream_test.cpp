// The control connection's reader and writer over real loopback sockets:
// how a stream of messages arrives in pieces, how its ends are told apart,
// the per-message budget, the write deadline and whole messages under
// concurrent senders.
#include "async/conn_errors.hpp"
#include "run_coro.hpp"
#include "async/socket_conn.hpp"
#include "core/is_eof.hpp"
#include "control/json_reader.hpp"
#include "control/json_writer.hpp"
#include "core/timings.hpp"
#include "tunnel/message_codec.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

struct ConnPair {
  std::shared_ptr<async::TcpConn> client;
  std::shared_ptr<async::TcpConn> server;
};

// Each end on a strand of its own, as connections live in the client.
// Small socket buffers make a peer that does not read stall a writer soon.
ConnPair connectPair(asio::io_context& ioc, int socketBuffer = 0) {
  tcp::acceptor acc(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  if (socketBuffer) acc.set_option(asio::socket_base::receive_buffer_size(socketBuffer));
  tcp::socket a(asio::make_strand(ioc)), b(asio::make_strand(ioc));
  a.open(tcp::v4());
  if (socketBuffer) a.set_option(asio::socket_base::send_buffer_size(socketBuffer));
  a.connect(acc.local_endpoint());
  acc.accept(b);
  return {async::TcpConn::create(std::move(a)), async::TcpConn::create(std::move(b))};
}

// Runs `f` on `ex` and stops once it is done: a connection's idle deadline
// watchdog may otherwise keep the context busy for seconds.
template <class F>
void runOn(asio::io_context& ioc, asio::any_io_executor ex, F f, int threads = 1) {
  std::atomic<bool> finished = false;
  asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
    co_await f();
    finished = true;
    ioc.stop();
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { ioc.run_for(20s); });
  ioc.run_for(20s);
  for (auto& t : extra) t.join();
  EXPECT_TRUE(finished);
}

using testsupport::pauseFor;

asio::awaitable<void> writeRaw(std::shared_ptr<async::TcpConn> conn, std::string data) {
  auto r = co_await conn->writeAll(asio::buffer(data));
  EXPECT_FALSE(r.ec) << r.ec.message();
}

tunnel::Message withBody(std::string type, std::size_t bodySize, std::uint8_t fill = 0xAB) {
  tunnel::Message m;
  m.Type = std::move(type);
  m.Body.assign(bodySize, fill);
  return m;
}

TEST(JSONReader, MessagesArriveWholeHoweverTheyAreCut) {
  asio::io_context ioc;
  auto p = connectPair(ioc);
  tunnel::Message ping, proxy;
  ping.Type = "ping";
  proxy.Type = "proxy";
  proxy.ID = "p-\xE1\xBB\x87";
  const std::string both = tunnel::EncodeMessage(ping) + tunnel::EncodeMessage(proxy);

  runOn(ioc, p.client->executor(), [&]() -> asio::awaitable<void> {
    velmora::jsonReader reader(p.client);
    // Two messages in one write, then one message a byte at a time.
    asio::co_spawn(p.server->executor(), [&]() -> asio::awaitable<void> {
      co_await writeRaw(p.server, both);
      for (char c : tunnel::EncodeMessage(proxy)) {
        co_await writeRaw(p.server, std::string(1, c));
        co_await pauseFor(1ms);
      }
      p.server->close();
    }, asio::detached);
    tunnel::Message got;
    for (const auto* want : {&ping, &proxy, &proxy}) {
      auto err = co_await reader.Decode(got);
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(got, *want);
    }
    auto end = co_await reader.Decode(got);
    EXPECT_EQ(end.text(), "EOF");
    EXPECT_TRUE(velmora::isEOF(end));
    // The end stays.
    EXPECT_EQ((co_await reader.Decode(got)).text(), "EOF");
  });
}

TEST(JSONReader, EndsAreToldApart) {
  const struct {
    const char* name;
    std::string sent;  // then the peer closes
    std::string want;
    bool eof;
  } cases[] = {
      {"end between messages", "{\"type\":\"ping\"}\n  \n", "EOF", true},
      {"end inside a message", "{\"type\":\"pi", "unexpected EOF", false},
      {"malformed", "{\"type\":ping}", "invalid character 'p' looking for beginning of value", false},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    auto p = connectPair(ioc);
    runOn(ioc, p.client->executor(), [&]() -> asio::awaitable<void> {
      velmora::jsonReader reader(p.client);
      co_await writeRaw(p.server, c.sent);
      p.server->close();
      tunnel::Message m;
      async::Error err;
      do {
        err = co_await reader.Decode(m);
      } while (!err);
      EXPECT_EQ(err.text(), c.want) << c.name;
      EXPECT_EQ(velmora::isEOF(err), c.eof) << c.name;
    });
  }
}

TEST(JSONReader, ClosingOurEndIsANormalEnd) {
  asio::io_context ioc;
  auto p = connectPair(ioc);
  runOn(ioc, p.client->executor(), [&]() -> asio::awaitable<void> {
    velmora::jsonReader reader(p.client);
    asio::co_spawn(p.client->executor(), [&]() -> asio::awaitable<void> {
      co_await pauseFor(10ms);
      p.client->close();  // tear-down while the receive loop waits
    }, asio::detached);
    tunnel::Message m;
    auto err = co_await reader.Decode(m);
    EXPECT_EQ(err.code(), async::ConnErrc::closed);
    EXPECT_TRUE(velmora::isEOF(err));
  });
}

TEST(JSONReader, BudgetBoundsEachMessageOnItsOwn) {
  // 15 MiB messages back to back: each fits its own renewed budget even
  // though the first one's read-ahead eats into the second.
  const std::size_t fifteen = 15u * 1024 * 1024 / 4 * 3;  // body size giving ~15 MiB of text
  const std::string pair = tunnel::EncodeMessage(withBody("http_request", fifteen, 1)) +
                           tunnel::EncodeMessage(withBody("http_request", fifteen, 2));
  ASSERT_GT(pair.size(), std::size_t(tunnel::kMessageBudget));
  // Over 20 MiB on its own, as the first message of a connection.
  const std::string tooBig = tunnel::EncodeMessage(withBody("http_request", 16u * 1024 * 1024));
  ASSERT_GT(tooBig.size(), std::size_t(tunnel::kMessageBudget));

  {
    asio::io_context ioc;
    auto p = connectPair(ioc);
    runOn(ioc, p.client->executor(), [&]() -> asio::awaitable<void> {
      velmora::jsonReader reader(p.client);
      asio::co_spawn(p.server->executor(), writeRaw(p.server, pair), asio::detached);
      tunnel::Message m;
      for (std::uint8_t fill : {1, 2}) {
        auto err = co_await reader.Decode(m);
        EXPECT_FALSE(err) << err.text();
        EXPECT_EQ(m.Body.size(), fifteen);
        EXPECT_TRUE(!m.Body.empty() && m.Body.front() == fill && m.Body.back() == fill);
      }
    }, 2);
  }
  {
    asio::io_context ioc;
    auto p = connectPair(ioc);
    runOn(ioc, p.client->executor(), [&]() -> asio::awaitable<void> {
      velmora::jsonReader reader(p.client);
      asio::co_spawn(p.server->executor(), [&]() -> asio::awaitable<void> {
        co_await p.server->writeAll(asio::buffer(tooBig));  // fails once the reader gives up
      }, asio::detached);
      tunnel::Message m;
      auto err = co_await reader.Decode(m);
      EXPECT_EQ(err.text(), "unexpected EOF");
      EXPECT_FALSE(velmora::isEOF(err));
      p.client->close();
      p.server->close();
    }, 2);
  }
}

// A message that cannot leave within the deadline fails, and the connection
// closes with it: the peer holds a torn message and nothing may follow, so
// the receive loop must end and the supervisor dial again.
TEST(JSONWriter, DeadlineEndsAStuckWriteAndClosesTheConnection) {
  asio::io_context ioc;
  auto p = connectPair(ioc, 64 * 1024);
  // Far larger than the socket buffers of a peer that does not read.
  const tunnel::Message big = withBody("http_response", 512u * 1024);
  const std::string bigWire = tunnel::EncodeMessage(big);
  std::string received;

  runOn(ioc, p.client->executor(), [&]() -> asio::awaitable<void> {
    auto writer = velmora::newJSONWriter(p.client, 100ms);

    tunnel::Message pong;
    pong.Type = "pong";
    EXPECT_FALSE(co_await writer->Encode(pong));  // fits the socket buffer: no wait
    // The deadline of a message that went out is cleared: a write well after
    // it still works.
    co_await pauseFor(150ms);
    auto raw = co_await p.client->writeAll(asio::buffer("!", 1));
    EXPECT_FALSE(raw.ec) << raw.ec.message();

    const auto start = async::Clock::now();
    auto err = co_await writer->Encode(big);
    const auto took = async::Clock::now() - start;
    EXPECT_EQ(err.code(), asio::error::timed_out) << err.text();
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 5s);

    // Part of the big message went out: nothing may follow it.
    auto after = co_await writer->Encode(pong);
    EXPECT_TRUE(after);
    raw = co_await p.client->writeAll(asio::buffer("!", 1));
    EXPECT_EQ(raw.ec, async::ConnErrc::closed) << raw.ec.message();

    co_await asio::co_spawn(p.server->executor(), [&]() -> asio::awaitable<void> {
      char buf[65536];
      for (;;) {
        auto r = co_await p.server->readSome(asio::buffer(buf));
        received.append(buf, r.bytes);
        if (r.ec) break;
      }
      p.server->close();
    }, asio::use_awaitable);
  });
  // The peer saw the pong, our marker, a torn prefix of the big message and
  // then the end.
  const std::string pongWire = "{\"type\":\"pong\"}\n!";
  ASSERT_GT(received.size(), pongWire.size());
  EXPECT_EQ(received.substr(0, pongWire.size()), pongWire);
  const std::string torn = received.substr(pongWire.size());
  EXPECT_LT(torn.size(), bigWire.size());
  EXPECT_EQ(torn, bigWire.substr(0, torn.size()));
}

TEST(JSONWriter, ConcurrentSendersNeverInterleave) {
  asio::io_context ioc;
  auto p = connectPair(ioc);
  constexpr int kSenders = 24;
  constexpr int kEach = 8;
  std::map<std::string, int> nextSeq;
  int decoded = 0;

  runOn(ioc, p.server->executor(), [&]() -> asio::awaitable<void> {
    auto writer = velmora::newJSONWriter(p.client, velmora::timings{}.controlWrite);
    // Senders on strands of their own and on two threads, as proxy and
    // HTTP tasks are; bodies large enough that each write takes several
    // system calls.
    for (int s = 0; s < kSenders; ++s) {
      asio::co_spawn(asio::make_strand(ioc), [&, s]() -> asio::awaitable<void> {
        for (int i = 0; i < kEach; ++i) {
          tunnel::Message m = withBody("http_response", 40000 + 7919 * ((s + i) % 9), static_cast<std::uint8_t>(s));
          m.ID = "sender-" + std::to_string(s);
          m.StatusCode = i + 1;
          auto err = co_await writer->Encode(m);
          EXPECT_FALSE(err) << err.text();
        }
      }, asio::detached);
    }
    velmora::jsonReader reader(p.server);
    tunnel::Message m;
    while (decoded < kSenders * kEach) {
      auto err = co_await reader.Decode(m);
      if (err) {
        ADD_FAILURE() << err.text();
        break;
      }
      ++decoded;
      // Whole and in each sender's own order.
      const int sender = std::stoi(m.ID.substr(7));
      EXPECT_EQ(m.StatusCode, ++nextSeq[m.ID]);
      EXPECT_EQ(m.Body.size(), std::size_t(40000 + 7919 * ((sender + m.StatusCode - 1) % 9)));
      EXPECT_TRUE(std::all_of(m.Body.begin(), m.Body.end(), [&](std::uint8_t b) { return b == sender; }));
    }
  }, 2);
  EXPECT_EQ(decoded, kSenders * kEach);
}

TEST(DataConnection, FirstMessageThenRawBytes) {
  // A data connection opens with one message from a plain encoder; the
  // bytes behind it are the start of the relayed stream.
  asio::io_context ioc;
  auto p = connectPair(ioc);
  runOn(ioc, p.client->executor(), [&]() -> asio::awaitable<void> {
    tunnel::Encoder enc(p.client);
    tunnel::Message hello;
    hello.Type = "proxy";
    hello.Key = "k";
    hello.ClientID = "c";
    hello.ID = "1";
    EXPECT_FALSE(co_await enc.Encode(hello));
    co_await p.client->writeAll(asio::buffer("RAW", 3));

    tunnel::Decoder dec;
    tunnel::Message got;
    auto err = co_await asio::co_spawn(p.server->executor(), tunnel::DecodeFrom(*p.server, dec, got), asio::use_awaitable);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(got, hello);
    // The newline and whatever raw bytes arrived with the message.
    EXPECT_EQ(std::string(dec.Buffered()).substr(0, 1), "\n");
  });
}

}  // namespace
