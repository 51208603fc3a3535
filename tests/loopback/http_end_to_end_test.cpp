// HTTP tunnels from end to end: the client's own runtime registers an HTTP
// tunnel with the development server (in process), over TLS or over the
// connector WebSocket, with the server streaming or buffered only. Public
// clients talk to the server's HTTP front; a small web origin on loopback
// answers. Bodies are made of a position-dependent pattern and checked as
// they arrive, so a lost, doubled or reordered chunk shows at its offset.
#include "client_rig.hpp"
#include "control/supervisor.hpp"
#include "core/server.hpp"
#include "sanitized_build.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

// A named namespace rather than an anonymous one: test files may share a
// compile unit, and these helpers must not meet their neighbours' names.
namespace http_end_to_end {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testsupport::ClientRig;

constexpr std::size_t kBufferedLimit = 10 * 1024 * 1024;
const std::string kPublicHost = "app.localhost";
constexpr int kEvents = 8;

// Byte `i` of every body these tests send or expect.
char patternByte(std::uint64_t i) {
  const std::uint64_t x = (i ^ (i >> 9) ^ (i >> 17)) * 0x9E3779B1u;
  return static_cast<char>(x >> 13);
}

void fillPattern(char* out, std::size_t n, std::uint64_t from) {
  for (std::size_t k = 0; k < n; ++k) out[k] = patternByte(from + k);
}

std::string patternText(std::size_t n) {
  std::string s(n, '\0');
  fillPattern(s.data(), n, 0);
  return s;
}

// Where `got`, read from offset `from`, first differs from the pattern.
std::optional<std::uint64_t> patternMismatch(std::string_view got, std::uint64_t from) {
  for (std::size_t k = 0; k < got.size(); ++k) {
    if (got[k] != patternByte(from + k)) return from + k;
  }
  return std::nullopt;
}

// The web origin, on a thread of its own. Routes:
//   POST /upload     reads the whole body, answers "intact N" or "mismatch at I"
//   GET  /bytes/N    answers N bytes of the pattern
//   POST /echo       streams the body back as it reads it (same length)
//   GET  /events     an event stream: event k is written only once the
//                    public client has read event k-1
//   GET  /ws         a WebSocket that echoes every message
//   POST /until-end  reads the body until the public client ends its sending,
//                    then answers "got N"
//   POST /answer-first  answers "ready" and ends its own sending at once, then
//                    reads the whole body and records its length
class webOrigin {
 public:
  webOrigin() {
    acceptor_.emplace(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~webOrigin() {
    ioc_.stop();
    thread_.join();
  }
  webOrigin(const webOrigin&) = delete;
  webOrigin& operator=(const webOrigin&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::size_t contacts() const { return contacts_.load(); }
  void eventsRead(int n) { eventsRead_.store(n); }
  // Body bytes that /answer-first read after its answer; -1 before one ended.
  std::int64_t readAfterAnswer() const { return readAfterAnswer_.load(); }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      contacts_.fetch_add(1);
      asio::co_spawn(ioc_, serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> head;
    head.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(sock, buf, head, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const std::string target(head.get().target());
    const std::uint64_t length = head.content_length().value_or(0);
    if (target == "/upload") {
      co_await upload(sock, buf, length);
    } else if (target.rfind("/bytes/", 0) == 0) {
      co_await bytes(sock, std::stoull(target.substr(7)));
    } else if (target == "/echo") {
      co_await echo(sock, buf, length);
    } else if (target == "/events") {
      co_await events(sock);
    } else if (target == "/until-end") {
      co_await untilEnd(sock, buf);
    } else if (target == "/answer-first") {
      co_await writeText(sock, webOrigin::head(5) + "ready");
      sock.shutdown(tcp::socket::shutdown_send);
      std::uint64_t got = 0;
      const bool whole = co_await readBody(sock, buf, length, [&](std::string_view piece, std::uint64_t) -> asio::awaitable<void> {
        got += piece.size();
        co_return;
      });
      readAfterAnswer_.store(whole ? static_cast<std::int64_t>(got) : 0);
    } else if (target == "/ws") {
      websocket::stream<tcp::socket> ws(std::move(sock));
      co_await echoWebSocket(ws, head.release());
    }
  }

  static asio::awaitable<void> writeText(tcp::socket& sock, std::string text) {
    co_await asio::async_write(sock, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  }

  static std::string head(std::uint64_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n";
  }

  // Hands the body over piece by piece: first what came with the head, then
  // what the socket delivers, `length` bytes in all.
  template <class OnPiece>
  static asio::awaitable<bool> readBody(tcp::socket& sock, beast::flat_buffer& buf, std::uint64_t length,
                                        OnPiece onPiece) {
    std::uint64_t done = 0;
    if (buf.size() > 0) {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length));
      co_await onPiece(std::string_view(static_cast<const char*>(buf.data().data()), take), done);
      done += take;
    }
    std::vector<char> chunk(256 * 1024);
    while (done < length) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - done));
      auto [ec, got] = co_await sock.async_read_some(asio::buffer(chunk.data(), want), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      co_await onPiece(std::string_view(chunk.data(), got), done);
      done += got;
    }
    co_return true;
  }

  static asio::awaitable<void> upload(tcp::socket& sock, beast::flat_buffer& buf, std::uint64_t length) {
    std::optional<std::uint64_t> bad;
    const bool whole = co_await readBody(sock, buf, length, [&](std::string_view piece, std::uint64_t at) -> asio::awaitable<void> {
      if (!bad) bad = patternMismatch(piece, at);
      co_return;
    });
    if (!whole) co_return;
    const std::string text = bad ? "mismatch at " + std::to_string(*bad) : "intact " + std::to_string(length);
    co_await writeText(sock, head(text.size()) + text);
  }

  static asio::awaitable<void> untilEnd(tcp::socket& sock, beast::flat_buffer& buf) {
    std::uint64_t got = buf.size();
    std::vector<char> chunk(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      got += n;
      if (ec == asio::error::eof) break;
      if (ec) co_return;
    }
    const std::string text = "got " + std::to_string(got);
    co_await writeText(sock, head(text.size()) + text);
  }

  static asio::awaitable<void> bytes(tcp::socket& sock, std::uint64_t length) {
    co_await writeText(sock, head(length));
    std::vector<char> chunk(256 * 1024);
    for (std::uint64_t done = 0; done < length;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - done));
      fillPattern(chunk.data(), n, done);
      auto [ec, w] = co_await asio::async_write(sock, asio::buffer(chunk.data(), n), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      done += n;
    }
  }

  static asio::awaitable<void> echo(tcp::socket& sock, beast::flat_buffer& buf, std::uint64_t length) {
    co_await writeText(sock, head(length));
    co_await readBody(sock, buf, length, [&](std::string_view piece, std::uint64_t) -> asio::awaitable<void> {
      co_await asio::async_write(sock, asio::buffer(piece.data(), piece.size()), asio::as_tuple(asio::use_awaitable));
    });
  }

  asio::awaitable<void> events(tcp::socket& sock) {
    co_await writeText(sock, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n");
    asio::steady_timer poll(sock.get_executor());
    for (int k = 0; k < kEvents; ++k) {
      // Never more than one event ahead of the reader: an event held back
      // anywhere on the way stalls the stream, and the test sees it.
      for (auto until = std::chrono::steady_clock::now() + 5s; eventsRead_.load() < k;) {
        if (std::chrono::steady_clock::now() > until) co_return;
        poll.expires_after(1ms);
        co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      co_await writeText(sock, "data: event " + std::to_string(k) + "\n\n");
    }
  }

  static asio::awaitable<void> echoWebSocket(websocket::stream<tcp::socket>& ws,
                                             http::request<http::empty_body> upgrade) {
    auto [ec] = co_await ws.async_accept(upgrade, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    for (;;) {
      beast::flat_buffer msg;
      auto [rec, n] = co_await ws.async_read(msg, asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      ws.binary(!ws.got_text());
      auto [wec, w] = co_await ws.async_write(msg.data(), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  asio::io_context ioc_;
  std::optional<tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> contacts_{0};
  std::atomic<int> eventsRead_{0};
  std::atomic<std::int64_t> readAfterAnswer_{-1};
  std::thread thread_;
};

enum class serverMode { streamed, buffered };
enum class serverTransport { tls, wss };

// Runs a public client's scenario on a loop of its own; one that does not
// finish within `budget` fails the test.
template <class Scenario>
void runPublic(Scenario scenario, std::chrono::seconds budget = 30s) {
  asio::io_context ioc;
  bool finished = false;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    co_await scenario();
    finished = true;
  }, [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run_for(budget * testsupport::kSanitizedSlowdown);
  EXPECT_TRUE(finished) << "the public client's scenario did not finish in time";
}

using publicResponse = http::response<http::string_body>;

// Sends one request on a fresh connection to the HTTP front and reads the answer.
asio::awaitable<publicResponse> exchange(std::uint16_t front, http::verb method, std::string target, std::string body) {
  beast::tcp_stream s(co_await asio::this_coro::executor);
  co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), front), asio::use_awaitable);
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, kPublicHost);
  if (method == http::verb::post) {
    req.body() = std::move(body);
    req.prepare_payload();
  }
  co_await http::async_write(s, req, asio::use_awaitable);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(2 * kBufferedLimit);
  co_await http::async_read(s, buf, parser, asio::use_awaitable);
  co_return parser.release();
}

class HTTPEndToEnd : public ::testing::TestWithParam<std::tuple<serverMode, serverTransport>> {
 protected:
  void SetUp() override {
    devserver::Options o;
    o.listen = "127.0.0.1:0";
    o.threads = 2;
    if (streamed()) o.capabilities = {"http-stream-v1"};
    o.httpsListen = "127.0.0.1:0";
    server = std::make_unique<devserver::Server>(o);
    auto started = server->start();
    ASSERT_TRUE(started) << started.error().text();
    front = started->httpPort;
    httpsFront = started->httpsPort;
    httpsCaPem = started->httpsCaPem;

    auto& cfg = rig.c.cfg;
    cfg.serverAddr = std::get<1>(GetParam()) == serverTransport::wss
                         ? "wss://" + started->address + "/_connector/wss"
                         : started->address;
    cfg.certFingerprint = started->pin;
    cfg.protocol = "http";
    cfg.clientID = "client-web";
    cfg.subdomain = "app";
    cfg.localAddr = origin.address();
    cfg.limits.reconnectPause = [](int) -> std::chrono::nanoseconds { return 10ms; };
    supervisor = asio::co_spawn(rig.control(), velmora::supervise(rig.c), asio::use_future);
    ASSERT_TRUE(rig.waitForLine("[client] HTTP Tunnel Active")) << "the client did not register";
    EXPECT_EQ(rig.logged("[client] Legacy buffered HTTP mode: 10 MiB limit; SSE unavailable; upgrade server for streaming"),
              !streamed());
  }

  void TearDown() override {
    rig.c.exitFlag.store(1);
    if (server) server->stop();
    if (supervisor.valid()) {
      ASSERT_EQ(supervisor.wait_for(10s), std::future_status::ready);
      const async::Error err = supervisor.get();
      EXPECT_FALSE(err) << err.text();
    }
    EXPECT_TRUE(rig.drain());
  }

  bool streamed() const { return std::get<0>(GetParam()) == serverMode::streamed; }

  webOrigin origin;
  ClientRig rig;
  std::unique_ptr<devserver::Server> server;
  std::future<async::Error> supervisor;
  std::uint16_t front = 0;
  std::uint16_t httpsFront = 0;
  std::string httpsCaPem;
};

// The address the client announces (and its dashboard shows) answers: over
// TLS that verifies, host name included, against the server's authority.
TEST_P(HTTPEndToEnd, AnnouncedHTTPSAddressAnswers) {
  const std::string hostPort = kPublicHost + ":" + std::to_string(httpsFront);
  EXPECT_TRUE(rig.waitForLine("[client] Public URL: https://" + hostPort)) << "announced elsewhere";
  struct Case {
    const char* name;
    std::string sni;
    std::string verifyAs;
    bool verifies;
  } cases[] = {
      {"the tunnel's own name", kPublicHost, kPublicHost, true},
      {"a name outside the server's domain", "app.example", "app.example", false},
      // The name asked for becomes part of the certificate: a comma must not
      // smuggle in a second name.
      {"a name that tries to add another", "x.localhost,DNS:app.example", "app.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runPublic([&]() -> asio::awaitable<void> {
      asio::ssl::context ctx(asio::ssl::context::tls_client);
      ctx.add_certificate_authority(asio::buffer(httpsCaPem));
      ctx.set_verify_mode(asio::ssl::verify_peer);
      ctx.set_verify_callback(asio::ssl::host_name_verification(c.verifyAs));
      beast::ssl_stream<beast::tcp_stream> s(co_await asio::this_coro::executor, ctx);
      SSL_set_tlsext_host_name(s.native_handle(), c.sni.c_str());
      co_await beast::get_lowest_layer(s).async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), httpsFront), asio::use_awaitable);
      auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      EXPECT_EQ(!ec, c.verifies) << ec.message();
      if (ec) co_return;
      http::request<http::string_body> req(http::verb::get, "/bytes/100", 11);
      req.set(http::field::host, hostPort);
      co_await http::async_write(s, req, asio::use_awaitable);
      beast::flat_buffer buf;
      publicResponse res;
      co_await http::async_read(s, buf, res, asio::use_awaitable);
      EXPECT_EQ(res.result_int(), 200u);
      std::string want(100, '\0');
      fillPattern(want.data(), want.size(), 0);
      EXPECT_EQ(res.body(), want);
    }, 20s);
  }
}

// Bodies at the buffered limit pass byte-exact in both modes; one byte over
// is refused in buffered mode (a request body before the origin is
// contacted, a response body after it was read) and passes when streamed.
TEST_P(HTTPEndToEnd, BodiesAtAndOverTheBufferedLimit) {
  struct refusal {
    unsigned status;
    std::string text;
    bool originContacted;
  };
  struct Case {
    const char* name;
    http::verb method;
    std::string target;
    std::size_t up;    // request body of the pattern; the origin answers "intact <up>"
    std::size_t down;  // response body of the pattern
    std::optional<refusal> buffered;
  };
  const std::vector<Case> cases = {
      {"request body at the limit", http::verb::post, "/upload", kBufferedLimit, 0, std::nullopt},
      {"request body one byte over", http::verb::post, "/upload", kBufferedLimit + 1, 0,
       refusal{413, "Buffered connector request limit exceeded; upgrade server for streaming", false}},
      {"response body at the limit", http::verb::get, "/bytes/" + std::to_string(kBufferedLimit), 0, kBufferedLimit,
       std::nullopt},
      {"response body one byte over", http::verb::get, "/bytes/" + std::to_string(kBufferedLimit + 1), 0,
       kBufferedLimit + 1, refusal{502, "Buffered response exceeds 10485760 bytes; upgrade server for streaming", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t contactsBefore = origin.contacts();
    runPublic([&]() -> asio::awaitable<void> {
      auto res = co_await exchange(front, c.method, c.target, patternText(c.up));
      if (c.buffered && !streamed()) {
        EXPECT_EQ(res.result_int(), c.buffered->status);
        EXPECT_EQ(res.body(), c.buffered->text);
        EXPECT_EQ(origin.contacts() - contactsBefore, c.buffered->originContacted ? 1u : 0u);
        co_return;
      }
      EXPECT_EQ(res.result_int(), 200u) << res.body().substr(0, 200);
      if (c.up > 0) {
        EXPECT_EQ(res.body(), "intact " + std::to_string(c.up));
      }
      if (c.down > 0) {
        EXPECT_EQ(res.body().size(), c.down);
        const auto bad = patternMismatch(res.body(), 0);
        EXPECT_FALSE(bad) << "first wrong byte at " << *bad;
      }
      EXPECT_EQ(origin.contacts() - contactsBefore, 1u);
    });
  }
}

// A stream has no size limit: 256 MiB go up while the origin streams them
// back down on the same exchange, both directions in flight at once.
TEST_P(HTTPEndToEnd, StreamCarriesLargeBodiesBothWaysAtOnce) {
  if (!streamed()) GTEST_SKIP() << "a buffered server holds whole bodies, limited to 10 MiB";
  constexpr std::uint64_t kSize = 256ull * 1024 * 1024;
  runPublic([&]() -> asio::awaitable<void> {
    beast::tcp_stream s(co_await asio::this_coro::executor);
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), front), asio::use_awaitable);
    const std::string requestHead = "POST /echo HTTP/1.1\r\nHost: " + kPublicHost +
                                    "\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(requestHead), asio::use_awaitable);
    // The upload runs beside the download: the origin echoes as it reads,
    // so reading only after writing everything would stall both.
    auto upload = [&]() -> asio::awaitable<void> {
      std::vector<char> chunk(256 * 1024);
      for (std::uint64_t done = 0; done < kSize; done += chunk.size()) {
        fillPattern(chunk.data(), chunk.size(), done);
        co_await asio::async_write(s, asio::buffer(chunk), asio::use_awaitable);
      }
    };
    std::uint64_t got = 0;
    std::optional<std::uint64_t> bad;
    auto download = [&]() -> asio::awaitable<void> {
      beast::flat_buffer buf;
      http::response_parser<http::empty_body> parser;
      parser.body_limit(boost::none);
      co_await http::async_read_header(s, buf, parser, asio::use_awaitable);
      EXPECT_EQ(parser.get().result_int(), 200u);
      EXPECT_EQ(parser.content_length().value_or(0), kSize);
      auto take = [&](std::string_view piece) {
        if (!bad) bad = patternMismatch(piece, got);
        got += piece.size();
      };
      take(std::string_view(static_cast<const char*>(buf.data().data()), buf.size()));
      std::vector<char> chunk(256 * 1024);
      while (got < kSize) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        take(std::string_view(chunk.data(), n));
        if (ec) break;
      }
    };
    co_await (upload() && download());
    EXPECT_EQ(got, kSize);
    EXPECT_FALSE(bad) << "first wrong byte at " << *bad;
  }, 120s);
}

// An event stream reaches the public client event by event as the origin
// writes them; a buffered server cannot carry one, and the client says so.
TEST_P(HTTPEndToEnd, EventStreamArrivesEventByEventOrIsRefused) {
  runPublic([&]() -> asio::awaitable<void> {
    if (!streamed()) {
      auto res = co_await exchange(front, http::verb::get, "/events", "");
      EXPECT_EQ(res.result_int(), 501u);
      EXPECT_EQ(res.body(), "Server upgrade required for SSE streaming");
      co_return;
    }
    beast::tcp_stream s(co_await asio::this_coro::executor);
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), front), asio::use_awaitable);
    const std::string request = "GET /events HTTP/1.1\r\nHost: " + kPublicHost + "\r\nAccept: text/event-stream\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.body_limit(boost::none);
    co_await http::async_read_header(s, buf, parser, asio::use_awaitable);
    EXPECT_EQ(parser.get().result_int(), 200u);
    std::string text(static_cast<const char*>(buf.data().data()), buf.size());
    int seen = 0;
    char chunk[4096];
    while (seen < kEvents) {
      for (std::size_t end; (end = text.find("\n\n")) != std::string::npos;) {
        EXPECT_EQ(text.substr(0, end), "data: event " + std::to_string(seen));
        text.erase(0, end + 2);
        origin.eventsRead(++seen);
      }
      if (seen == kEvents) break;
      s.expires_after(3s);
      auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        ADD_FAILURE() << "after " << seen << " events: " << ec.message();
        co_return;
      }
      text.append(chunk, n);
    }
    EXPECT_EQ(text, "");
  });
}

// A WebSocket upgrade passes through a stream, and messages of either kind
// come back from the origin intact.
// Either end of a stream may end its sending and still be heard: a public
// client that half-closes after its request gets the whole answer, and an
// origin that answers and half-closes still gets the rest of the upload.
// Over the connector a WebSocket carries no half-close, and buffered mode
// carries whole messages, so this is a TLS stream's matter.
TEST_P(HTTPEndToEnd, HalfClosesAreCarriedBothWays) {
  if (!streamed() || std::get<1>(GetParam()) != serverTransport::tls) GTEST_SKIP() << "streams over TLS only";
  const std::string upload(300 * 1024, 'u');
  runPublic([&]() -> asio::awaitable<void> {
    auto connect = [&]() -> asio::awaitable<tcp::socket> {
      tcp::socket s(co_await asio::this_coro::executor);
      co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), front), asio::use_awaitable);
      co_return s;
    };
    auto readAll = [](tcp::socket& s) -> asio::awaitable<std::string> {
      std::string got;
      std::vector<char> chunk(64 * 1024);
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        got.append(chunk.data(), n);
        if (ec) co_return got;
      }
    };
    {
      SCOPED_TRACE("the public client half-closes after its request");
      tcp::socket s = co_await connect();
      const std::string req = "POST /until-end HTTP/1.1\r\nHost: " + kPublicHost + "\r\nConnection: close\r\n\r\n" + upload;
      co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
      s.shutdown(tcp::socket::shutdown_send);
      const std::string answer = co_await readAll(s);
      const std::string want = "got " + std::to_string(upload.size());
      EXPECT_TRUE(answer.size() >= want.size() && answer.compare(answer.size() - want.size(), want.size(), want) == 0)
          << answer.substr(0, 200);
    }
    {
      SCOPED_TRACE("the origin half-closes after its answer");
      tcp::socket s = co_await connect();
      const std::string req = "POST /answer-first HTTP/1.1\r\nHost: " + kPublicHost + "\r\nContent-Length: " +
                              std::to_string(upload.size()) + "\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
      const std::string answer = co_await readAll(s);
      EXPECT_TRUE(answer.ends_with("ready")) << answer.substr(0, 200);
      co_await asio::async_write(s, asio::buffer(upload), asio::as_tuple(asio::use_awaitable));
      for (int i = 0; i < 500 && origin.readAfterAnswer() < 0; ++i) {
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      EXPECT_EQ(origin.readAfterAnswer(), static_cast<std::int64_t>(upload.size()));
    }
  });
}

TEST_P(HTTPEndToEnd, WebSocketUpgradeAndEcho) {
  if (!streamed()) GTEST_SKIP() << "an upgraded connection needs a stream";
  runPublic([&]() -> asio::awaitable<void> {
    websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
    co_await beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), front),
                                                       asio::use_awaitable);
    co_await ws.async_handshake(kPublicHost, "/ws", asio::use_awaitable);
    struct message {
      bool text;
      std::string bytes;
    };
    const std::vector<message> messages = {{true, "hello through the tunnel"}, {false, patternText(1 << 20)},
                                           {true, ""}, {false, patternText(3)}};
    for (const auto& m : messages) {
      ws.text(m.text);
      co_await ws.async_write(asio::buffer(m.bytes), asio::use_awaitable);
      beast::flat_buffer back;
      co_await ws.async_read(back, asio::use_awaitable);
      EXPECT_EQ(ws.got_text(), m.text);
      EXPECT_TRUE(beast::buffers_to_string(back.data()) == m.bytes) << "message of " << m.bytes.size() << " bytes";
    }
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
  });
}

INSTANTIATE_TEST_SUITE_P(
    ModesAndTransports, HTTPEndToEnd,
    ::testing::Combine(::testing::Values(serverMode::streamed, serverMode::buffered),
                       ::testing::Values(serverTransport::tls, serverTransport::wss)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == serverMode::streamed ? "Streamed" : "Buffered") +
             (std::get<1>(info.param) == serverTransport::wss ? "OverWSS" : "OverTLS");
    });

}  // namespace http_end_to_end
