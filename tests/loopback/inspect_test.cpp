// The inspector from end to end: the client's own runtime with capture on
// registers an HTTP tunnel with the development server (in process), public
// clients talk to the server's HTTP front, and a web origin on loopback
// answers. What the store captured is checked against what crossed the
// tunnel; the inspector's API (served by the metrics endpoint) lists it,
// streams it, and replays a request to the origin with edits, without the
// server; requests from other sites are refused.
#include "client_process.hpp"
#include "client_rig.hpp"
#include "local_tcp_service.hpp"
#include "local_udp_service.hpp"
#include "session_service.hpp"
#include "control/supervisor.hpp"
#include "core/server.hpp"
#include "inspect/capture_store.hpp"
#include "monitor/metrics_endpoint.hpp"
#include "udp/public_udp_channel.hpp"
#include "udp/udp_channel.hpp"
#include "tunnel/base64.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace inspect_end_to_end {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using asio::ip::tcp;
using namespace std::chrono_literals;
using velmora::capturePtr;
using velmora::captureKind;

// The first label must match the subdomain set in start, as the server's HTTP front picks the
// tunnel by the Host field.
const std::string kPublicHost = "app.localhost";
// The number of bytes the tests expect the store to keep of one body under its default limits. It
// has to change together with those defaults.
constexpr std::size_t kBodyCap = 1024 * 1024;
// The size above which a buffered request is refused. The test's own parsers allow twice as much,
// so that they are not what stops an oversized body.
constexpr std::size_t kBufferedLimit = 10 * 1024 * 1024;

// Each block of 26 letters is shifted by one against the block before: index 0 gives 'a', 1 gives
// 'h', and 26 gives (182 + 1) % 26 = 1, so 'b'. The text repeats after 676 bytes, so a lost,
// doubled or misplaced piece is likely to show in a comparison.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// A body of which nothing was kept reads as empty text, the same as an empty body; the size field
// tells them apart.
std::string bytesText(const velmora::capturedBody& b) {
  return b.kept ? std::string(b.kept->begin(), b.kept->end()) : std::string();
}

// Names are compared without regard to case and the first match wins. A missing field and an empty
// one both give "", so the tests use "" to mean absent.
std::string headerOf(const velmora::capturedHeaders& h, const std::string& name) {
  for (const auto& [n, v] : h) {
    if (beast::iequals(n, name)) return v;
  }
  return "";
}

// The web origin, on a thread of its own. Routes:
//   /text       reads the body, answers text/plain "got N"
//   /bytes/N    N bytes of the pattern
//   /chunked    a chunked answer in three chunks
//   /drop       closes without an answer
//   /events     an event stream, an event every 20 ms until the reader goes
//   /ws         a WebSocket that echoes every message
class origin {
 public:
  struct seen {
    std::string method;
    std::string target;
    std::string trace;  // its X-Trace field
    std::string body;
  };

  // The port is read and the accept loop is queued before the thread starts. Without queued work,
  // run would return at once and the origin would accept nothing.
  origin() {
    acceptor_.emplace(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // Stopping the context abandons any coroutine still waiting, such as an open event stream. The
  // join must come before the members are destroyed, since the thread works on them.
  ~origin() {
    ioc_.stop();
    thread_.join();
  }
  origin(const origin&) = delete;
  origin& operator=(const origin&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, because the origin's thread may add to the list while a
  // test reads it.
  std::vector<seen> requests() {
    const std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc_, serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    parser.body_limit(2 * kBufferedLimit);
    // The header is read by itself so that a WebSocket request can be handed over before any body
    // is expected. buf may already hold bytes past the header and is used again for the body.
    auto [ec, n] = co_await http::async_read_header(sock, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const std::string target(parser.get().target());
    if (target == "/ws") {
      websocket::stream<tcp::socket> ws(std::move(sock));
      // The upgrade request has been read from the socket already, so it is passed to the
      // handshake, which would otherwise wait for another one.
      auto [aec] = co_await ws.async_accept(parser.release(), asio::as_tuple(asio::use_awaitable));
      for (beast::flat_buffer msg; !aec;) {
        auto [rec, got] = co_await ws.async_read(msg, asio::as_tuple(asio::use_awaitable));
        if (rec) co_return;
        auto [wec, w] = co_await ws.async_write(msg.data(), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
        // async_read appends to the buffer; without this each echo would repeat the messages
        // before it.
        msg.consume(msg.size());
      }
      co_return;
    }
    auto [bec, bn] = co_await http::async_read(sock, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (bec) co_return;
    const auto& req = parser.get();
    {
      const std::lock_guard lock(mu_);
      // Recorded before any answer is written, so a test that holds its answer also finds the
      // request in the list. WebSocket requests and those whose body failed to arrive are not
      // recorded.
      seen_.push_back({std::string(req.method_string()), target, std::string(req["X-Trace"]), req.body()});
    }
    std::string out;
    if (target.starts_with("/text")) {
      const std::string text = "got " + std::to_string(req.body().size());
      out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
            "\r\nConnection: close\r\n\r\n" + text;
    } else if (target.starts_with("/bytes/")) {
      // The number starts after the 7 characters of "/bytes/" and parsing stops at the first other
      // character, so "/bytes/40000?n=3" gives 40000.
      const std::size_t size = std::stoull(target.substr(7));
      out = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) +
            "\r\nConnection: close\r\n\r\n" + pattern(size);
    } else if (target == "/chunked") {
      // The chunks carry 3 bytes each, "abcdefghi" in total. The test checks that these 9 bytes
      // are captured without the size lines around them.
      out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
            "3\r\nabc\r\n3\r\ndef\r\n3\r\nghi\r\n0\r\n\r\n";
    } else if (target == "/events") {
      co_await events(sock);
      co_return;
    }
    // /drop and anything else: no answer at all.
    if (!out.empty()) co_await asio::async_write(sock, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  }

  static asio::awaitable<void> events(tcp::socket& sock) {
    // Gives neither a length nor chunked coding, so the body runs until the connection closes.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    asio::steady_timer pause(sock.get_executor());
    // Ends at the first failed write, which is how the reader's departure is noticed, or after 200
    // events, roughly 4 s at 20 ms each.
    for (int k = 0; !ec && k < 200; ++k) {
      const std::string event = "data: event " + std::to_string(k) + "\n\n";
      std::tie(ec, n) = co_await asio::async_write(sock, asio::buffer(event), asio::as_tuple(asio::use_awaitable));
      pause.expires_after(20ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::io_context ioc_;
  std::optional<tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<seen> seen_;
  std::thread thread_;
};

struct publicAnswer {
  int status = 0;
  std::string body;
};

// One request on a fresh connection to the HTTP front, from a thread of the
// test; waits for the whole answer.
publicAnswer exchange(std::uint16_t front, http::verb method, const std::string& target, const std::string& body,
                      const std::string& trace) {
  // A context of its own for each call lets several threads send at the same time. Connecting and
  // writing throw on failure, while a failed read gives status 0.
  asio::io_context ioc;
  beast::tcp_stream s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), front));
  s.expires_after(30s);
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, kPublicHost);
  req.set("X-Trace", trace);
  // A POST without a body still gets its Content-Length of 0 here, while a GET without one is sent
  // with no length field.
  if (!body.empty() || method == http::verb::post) {
    req.body() = body;
    req.prepare_payload();
  }
  http::write(s, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(2 * kBufferedLimit);
  boost::system::error_code ec;
  http::read(s, buf, parser, ec);
  if (ec) return {};
  return {static_cast<int>(parser.get().result_int()), parser.get().body()};
}

// The difference is whether the development server offers the stream capability. With it, requests
// pass as raw streams and are captured as stream entries; without it, they pass as buffered
// messages and are captured as request entries.
enum class serverMode { streamed, buffered };

class Inspector : public ::testing::Test {
 protected:
  // With `capture` unset the client runs as without VELMORA_INSPECT.
  void start(serverMode mode, std::optional<velmora::captureStore::limits> capture = velmora::captureStore::limits{}) {
    devserver::Options o;
    o.listen = "127.0.0.1:0";
    o.threads = 2;
    if (mode == serverMode::streamed) o.capabilities = {"http-stream-v1"};
    server = std::make_unique<devserver::Server>(o);
    auto started = server->start();
    ASSERT_TRUE(started) << started.error().text();
    front = started->httpPort;

    auto& cfg = rig.c.cfg;
    cfg.serverAddr = started->address;
    cfg.certFingerprint = started->pin;
    cfg.protocol = "http";
    cfg.clientID = "client-inspect";
    cfg.subdomain = "app";
    cfg.localAddr = web.address();
    cfg.limits.reconnectPause = [](int) -> std::chrono::nanoseconds { return 10ms; };
    // Must be in place before the supervisor is started on the next line, since the client begins
    // to work with its context there. Left null, it means that capture is off.
    if (capture) rig.c.inspector = std::make_shared<velmora::captureStore>(*capture);
    supervisor = asio::co_spawn(rig.control(), velmora::supervise(rig.c), asio::use_future);
    // The front can route requests to the client only after registration, so a test must not send
    // any before this line has appeared.
    ASSERT_TRUE(rig.waitForLine("[client] HTTP Tunnel Active")) << "the client did not register";
  }

  // The order matters. The endpoint's thread can finish only once the endpoint has stopped and the
  // work guard is gone, or the join would hang. The exit flag is set before the server stops, so
  // that the supervisor takes the lost connection as the end and does not register again.
  void TearDown() override {
    if (endpoint) endpoint->stop();
    endpointWork.reset();
    if (endpointThread.joinable()) endpointThread.join();
    rig.c.exitFlag.store(1);
    if (server) server->stop();
    if (supervisor.valid()) {
      ASSERT_EQ(supervisor.wait_for(10s), std::future_status::ready);
      const async::Error err = supervisor.get();
      EXPECT_FALSE(err) << err.text();
    }
    EXPECT_TRUE(rig.drain());
  }

  // The newest closed entry of `kind` whose path is `path`.
  capturePtr closedEntry(captureKind kind, const std::string& path, std::chrono::milliseconds wait = 10s) {
    capturePtr found;
    rig.eventually(
        [&] {
          // Entries come oldest first, so the last match is the newest. The result is null when
          // nothing matched in time, and callers check for that.
          for (const auto& e : rig.c.inspector->since(0).entries) {
            if (e->kind == kind && e->path == path && !e->open) found = e;
          }
          return found != nullptr;
        },
        wait);
    return found;
  }

  void openEndpoint() {
    auto opened = velmora::metricsEndpoint::open(rig.c, endpointIoc.get_executor(), {"127.0.0.1", 0});
    ASSERT_TRUE(opened) << opened.error().text();
    endpoint = *opened;
    endpoint->start();
    const std::string at = endpoint->address();
    endpointPort = static_cast<std::uint16_t>(std::stoi(at.substr(at.rfind(':') + 1)));
    endpointThread = std::thread([this] { endpointIoc.run(); });
  }

  // Status 0 means that what arrived was not a complete HTTP/1.1 head.
  struct reply {
    int status = 0;
    std::string head;
    std::string body;
  };

  // Sends `request` to the endpoint as it is and reads until it closes.
  reply ask(const std::string& request) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), endpointPort});
    timeval limit{20, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    boost::system::error_code ec;
    asio::write(s, asio::buffer(request), ec);
    std::string all;
    char buf[8192];
    for (;;) {
      // The end of the connection arrives as an error, so this is the normal way out of the loop.
      // Whatever was received before it is still parsed.
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      all.append(buf, n);
    }
    reply r;
    const auto end = all.find("\r\n\r\n");
    if (all.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
    // In "HTTP/1.1 200 OK" the code takes the three characters from index 9. The head is kept
    // without its closing blank line, and the body is left as sent.
    r.status = std::stoi(all.substr(9, 3));
    r.head = all.substr(0, end);
    r.body = all.substr(end + 4);
    return r;
  }

  std::string hostField() const { return "127.0.0.1:" + std::to_string(endpointPort); }

  // The Host field is not added here, so a caller can put in a foreign one. The length is computed
  // from the text, which goes out unchecked, so a malformed body can be sent as well.
  std::string replayRequest(const std::string& json, const std::vector<std::string>& fields) {
    std::string r = "POST /inspect/api/replay HTTP/1.1\r\n";
    for (const auto& f : fields) r += f + "\r\n";
    return r + "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json;
  }

  // Members are destroyed in reverse order, so the origin goes last, after the server and the
  // client that talk to it.
  origin web;
  testsupport::ClientRig rig;
  std::unique_ptr<devserver::Server> server;
  std::future<async::Error> supervisor;
  std::uint16_t front = 0;

  asio::io_context endpointIoc;
  // Keeps the endpoint's context running while it has nothing to do. TearDown releases it before
  // joining the thread.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> endpointWork{endpointIoc.get_executor()};
  std::thread endpointThread;
  std::shared_ptr<velmora::metricsEndpoint> endpoint;
  std::uint16_t endpointPort = 0;
};

// Buffered requests: each entry holds what the public client sent and what
// came back to it, bodies cut at the cap and marked, the client's own error
// answers with their texts, and timings in order.
TEST_F(Inspector, BufferedEntriesMatchWhatCrossedTheTunnel) {
  start(serverMode::buffered);
  struct row {
    const char* name;
    http::verb method;
    std::string target;
    std::size_t up;  // request body of the pattern
    int status;
    std::string error;  // the client's own answer, or empty
    bool originAnswered;
  };
  // Each target appears once, since the entry is looked up by its path. With the cap at 1048576
  // bytes, 600000 and 700000 fit, while the third row sends 1048676 and gets 1053576 back, so both
  // of its bodies are cut. The 413 row is one byte over the buffered limit.
  const std::vector<row> rows = {
      {"small bodies", http::verb::post, "/text?small", 4, 200, "", true},
      {"large bodies within the cap", http::verb::post, "/bytes/700000", 600000, 200, "", true},
      {"bodies over the cap", http::verb::post, "/bytes/" + std::to_string(kBodyCap + 5000), kBodyCap + 100, 200, "",
       true},
      {"a chunked answer", http::verb::get, "/chunked", 0, 200, "", true},
      {"a request body over the buffered limit", http::verb::post, "/text?too-large", kBufferedLimit + 1, 413,
       "Buffered connector request limit exceeded; upgrade server for streaming", false},
      {"an origin that drops the connection", http::verb::get, "/drop", 0, 502, "Origin connection failed", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string sent = pattern(r.up);
    const auto got = exchange(front, r.method, r.target, sent, r.name);
    ASSERT_EQ(got.status, r.status) << got.body.substr(0, 200);
    const auto e = closedEntry(captureKind::request, r.target);
    ASSERT_TRUE(e) << "no closed entry for " << r.target;

    EXPECT_EQ(e->method, std::string(http::to_string(r.method)));
    EXPECT_EQ(headerOf(e->requestHeaders, "X-Trace"), r.name);
    EXPECT_EQ(headerOf(e->requestHeaders, "Host"), kPublicHost);
    EXPECT_EQ(e->requestBody.size, r.up);
    // The size stays the full one when the bytes are cut: a body of 1048676 bytes reports that
    // size, keeps the first 1048576 and is marked. This also holds for the request that the client
    // refused with 413.
    EXPECT_EQ(e->requestBody.cut(), r.up > kBodyCap);
    EXPECT_EQ(bytesText(e->requestBody), sent.substr(0, kBodyCap));

    EXPECT_EQ(e->status, r.status);
    EXPECT_EQ(e->error, r.error);
    EXPECT_EQ(e->ended, "replied");
    EXPECT_EQ(e->responseBody.size, got.body.size());
    EXPECT_EQ(e->responseBody.cut(), got.body.size() > kBodyCap);
    EXPECT_EQ(bytesText(e->responseBody), got.body.substr(0, kBodyCap));
    if (r.originAnswered) {
      EXPECT_NE(headerOf(e->responseHeaders, "Content-Type"), "");
      // The reply carries the body decoded, not the origin's chunk lines.
      EXPECT_EQ(headerOf(e->responseHeaders, "Transfer-Encoding"), "");
      EXPECT_GE(e->connectedUs, 0);
      EXPECT_GE(e->answeredUs, e->connectedUs);
    } else {
      EXPECT_EQ(headerOf(e->responseHeaders, "Content-Type"), "text/plain");
      // -1 stands for a moment that never came: the origin gave no answer here, and the text the
      // public client received was written by the tunnel client itself.
      EXPECT_EQ(e->answeredUs, -1);
    }
    // The lower bound is 0 for an entry without an answer, since its -1 would let a negative end
    // time pass.
    EXPECT_GE(e->endedUs, std::max<std::int64_t>(0, e->answeredUs));
    EXPECT_GT(e->startedUnixMs, 0);
  }
  EXPECT_EQ(closedEntry(captureKind::request, "/chunked")->responseBody.kept->size(), 9u);
}

// Streams: the heads each way, the switch to WebSocket or an event stream,
// the bytes each way, and how they ended; an open stream shows what it is
// before it ends.
TEST_F(Inspector, StreamEntriesShowTheirHeadsUpgradesAndBytes) {
  start(serverMode::streamed);

  // A WebSocket through the tunnel: two messages echoed.
  {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws(ioc);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), front));
    beast::get_lowest_layer(ws).expires_after(20s);
    ws.handshake(kPublicHost, "/ws");
    for (const std::string text : {"hello", "inspector"}) {
      ws.write(asio::buffer(text));
      beast::flat_buffer got;
      ws.read(got);
      EXPECT_EQ(beast::buffers_to_string(got.data()), text);
    }
    // Open still: the entry already says what it is.
    capturePtr open;
    // The capture happens on the client's side of the tunnel and may lag behind the echo just
    // read, so the store is polled until the open entry shows the 101.
    EXPECT_TRUE(rig.eventually([&] {
      for (const auto& e : rig.c.inspector->since(0).entries) {
        if (e->kind == captureKind::stream && e->open && e->status == 101) open = e;
      }
      return open != nullptr;
    }));
    if (open) {
      EXPECT_EQ(open->path, "/ws");
      EXPECT_EQ(open->upgrade, "websocket");
      // The live counters exist while the stream is open. Once it has closed, the totals are in
      // the entry itself and live is null, as checked further down.
      EXPECT_GT(open->live->up.load(), 0u);
    }
    ws.close(websocket::close_code::normal);
  }
  const auto ws = closedEntry(captureKind::stream, "/ws");
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->method, "GET");
  EXPECT_EQ(ws->status, 101);
  EXPECT_EQ(ws->upgrade, "websocket");
  EXPECT_TRUE(beast::iequals(headerOf(ws->requestHeaders, "Upgrade"), "websocket"));
  EXPECT_EQ(headerOf(ws->requestHeaders, "Host"), kPublicHost);
  // The frames after the heads, both messages each way (masked toward
  // the origin, 4 bytes longer each), kept as they went.
  EXPECT_GE(ws->requestBody.size, 11u + 15u);
  EXPECT_GE(ws->responseBody.size, 7u + 11u);
  // 0x81 marks a final text frame and 0x05 is its length. Frames from a server are not masked, so
  // the text can be read as it stands.
  EXPECT_EQ(bytesText(ws->responseBody).substr(0, 7), std::string("\x81\x05hello"));
  // The totals include the heads, while the body sizes count what came after them, so each total
  // must be the larger.
  EXPECT_GT(ws->bytesUp, ws->responseBody.size);
  EXPECT_GT(ws->bytesDown, ws->requestBody.size);
  EXPECT_FALSE(ws->ended.empty());
  EXPECT_TRUE(ws->error.empty()) << ws->error;
  EXPECT_FALSE(ws->live);

  // An event stream: three events read, then the public client goes.
  std::string received;
  {
    asio::io_context ioc;
    beast::tcp_stream s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), front));
    s.expires_after(20s);
    const std::string request = "GET /events HTTP/1.1\r\nHost: " + kPublicHost + "\r\nAccept: text/event-stream\r\n\r\n";
    asio::write(s, asio::buffer(request));
    // Leaving this block destroys the socket, and that is what ends the stream; the origin would
    // go on sending for some seconds.
    while (received.find("data: event 2\n\n") == std::string::npos) {
      char buf[4096];
      received.append(buf, s.read_some(asio::buffer(buf)));
    }
  }
  const auto sse = closedEntry(captureKind::stream, "/events");
  ASSERT_TRUE(sse);
  EXPECT_EQ(sse->status, 200);
  EXPECT_EQ(sse->upgrade, "event-stream");
  EXPECT_EQ(headerOf(sse->requestHeaders, "Accept"), "text/event-stream");
  const std::string events = bytesText(sse->responseBody);
  // rfind with position 0 looks only at the start, so this checks that the kept bytes begin with
  // the first event and hold no part of the head.
  EXPECT_EQ(events.rfind("data: event 0\n\ndata: event 1\n\n", 0), 0u) << events.substr(0, 100);
  // Everything the public client was sent went by the tap as well.
  EXPECT_GE(sse->bytesUp, received.size());
  EXPECT_GE(sse->endedUs, sse->answeredUs);
  EXPECT_GE(sse->answeredUs, sse->connectedUs);
}

// The inspector's API: the page, the list, one entry, the event stream,
// and a replay with edits that reaches the origin while the server is gone.
TEST_F(Inspector, ApiListsStreamsAndReplaysToTheOriginWithoutTheServer) {
  start(serverMode::buffered);
  openEndpoint();
  const std::string host = "Host: " + hostField();

  auto page = ask("GET /inspect/ HTTP/1.1\r\n" + host + "\r\n\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.head.find("Content-Type: text/html"), std::string::npos);
  EXPECT_NE(page.head.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
  EXPECT_NE(page.body.find("inspect.js"), std::string::npos);
  EXPECT_EQ(ask("GET /inspect/inspect.js HTTP/1.1\r\n" + host + "\r\n\r\n").status, 200);
  EXPECT_EQ(ask("GET /inspect HTTP/1.1\r\n" + host + "\r\n\r\n").status, 308);
  EXPECT_EQ(ask("GET /inspect/nope.js HTTP/1.1\r\n" + host + "\r\n\r\n").status, 404);
  // The endpoint's own paths are as they were.
  EXPECT_EQ(ask("GET /healthz HTTP/1.1\r\n" + host + "\r\n\r\n").status, 200);

  // The event stream: the full list at once, then each change as it comes.
  asio::io_context sseIoc;
  tcp::socket sse(sseIoc);
  sse.connect({asio::ip::make_address("127.0.0.1"), endpointPort});
  timeval limit{20, 0};
  setsockopt(sse.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  asio::write(sse, asio::buffer("GET /inspect/api/events HTTP/1.1\r\n" + host + "\r\n\r\n"));
  std::string stream;
  // The text gathered so far is kept between calls, so an event that came along with an earlier
  // one is still found. It gives false when the connection ends or fails before the text appears.
  auto readUntil = [&](const std::string& text) {
    char buf[4096];
    boost::system::error_code ec;
    while (stream.find(text) == std::string::npos && !ec) stream.append(buf, sse.read_some(asio::buffer(buf), ec));
    return stream.find(text) != std::string::npos;
  };
  ASSERT_TRUE(readUntil("\"full\":true"));
  EXPECT_NE(stream.find("Content-Type: text/event-stream"), std::string::npos);

  const auto got = exchange(front, http::verb::post, "/text?first", "ping", "original");
  ASSERT_EQ(got.status, 200);
  ASSERT_TRUE(readUntil("\"path\":\"/text?first\""));
  // The event stream may announce an entry that is still open, so the closed one is fetched
  // separately before its ID and bodies are used.
  const auto e = closedEntry(captureKind::request, "/text?first");
  ASSERT_TRUE(e);

  auto list = ask("GET /inspect/api/entries HTTP/1.1\r\n" + host + "\r\n\r\n");
  ASSERT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"path\":\"/text?first\""), std::string::npos);
  auto one = ask("GET /inspect/api/entries/" + std::to_string(e->id) + " HTTP/1.1\r\n" + host + "\r\n\r\n");
  ASSERT_EQ(one.status, 200);
  const auto detail = json::parse(one.body).as_object();
  // The base64 form of "ping", the body sent through the tunnel.
  EXPECT_EQ(detail.at("request_body").at("base64").as_string(), "cGluZw==");
  EXPECT_EQ(ask("GET /inspect/api/entries/999999 HTTP/1.1\r\n" + host + "\r\n\r\n").status, 404);

  // The server goes: a replay still reaches the origin, straight.
  rig.c.exitFlag.store(1);
  server->stop();
  const std::size_t before = web.requests().size();
  // Method, path, headers and body all differ from the captured request, so the origin's record
  // shows whether each edit was applied. The body travels as base64; "changed" has 7 bytes, which
  // is why the answer reads "got 7".
  const std::string edited = R"({"replay_of": )" + std::to_string(e->id) +
                             R"(, "method": "PUT", "path": "/text?edited=1", "headers": [["X-Trace", "edited"],)"
                             R"( ["Content-Type", "text/plain"]], "body": ")" +
                             tunnel::Base64Encode(std::vector<std::uint8_t>{'c', 'h', 'a', 'n', 'g', 'e', 'd'}) +
                             R"("})";
  auto replayed = ask(replayRequest(edited, {host, "Content-Type: application/json",
                                             "Origin: http://" + hostField(), "Sec-Fetch-Site: same-origin"}));
  ASSERT_EQ(replayed.status, 200) << replayed.body;
  const auto requests = web.requests();
  // Exactly one more request: a replay sent twice would fail here.
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().method, "PUT");
  EXPECT_EQ(requests.back().target, "/text?edited=1");
  EXPECT_EQ(requests.back().trace, "edited");
  EXPECT_EQ(requests.back().body, "changed");
  const auto answer = json::parse(replayed.body).as_object();
  EXPECT_EQ(answer.at("kind").as_string(), "replay");
  EXPECT_EQ(answer.at("replay_of").to_number<std::uint64_t>(), e->id);
  EXPECT_EQ(answer.at("status").as_int64(), 200);
  EXPECT_EQ(answer.at("response_body").at("base64").as_string(), "Z290IDc=");  // "got 7"
  // The replay joins the list and the event stream like any entry.
  EXPECT_TRUE(readUntil("\"kind\":\"replay\""));
}

// What a page of another site could make a browser send is refused before
// anything reaches the origin; the page and the list need the inspector's
// own Host too, so a name pointed at loopback reads nothing.
TEST_F(Inspector, RequestsFromOtherSitesAreRefused) {
  start(serverMode::buffered);
  openEndpoint();
  const std::string host = "Host: " + hostField();
  // A valid replay by itself. Most rows send it with a wrong or missing field, and the last check
  // sends it with proper ones, which shows that the refusals come from the fields and not from the
  // body.
  const std::string json = R"({"path": "/text?should-not-arrive", "method": "POST"})";
  struct row {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<row> rows = {
      {"another name for loopback", replayRequest(json, {"Host: attacker.example:" + std::to_string(endpointPort),
                                                         "Content-Type: application/json"}),
       403},
      {"a form's content type", replayRequest(json, {host, "Content-Type: text/plain"}), 403},
      {"no content type", replayRequest(json, {host}), 403},
      {"another origin", replayRequest(json, {host, "Content-Type: application/json", "Origin: http://attacker.example"}),
       403},
      {"a cross-site fetch", replayRequest(json, {host, "Content-Type: application/json", "Sec-Fetch-Site: cross-site"}),
       403},
      {"a GET of the replay", "GET /inspect/api/replay HTTP/1.1\r\n" + host + "\r\n\r\n", 405},
      {"the page under another name", "GET /inspect/ HTTP/1.1\r\nHost: attacker.example\r\n\r\n", 403},
      {"the list under another name",
       "GET /inspect/api/entries HTTP/1.1\r\nHost: localhost.attacker.example:" + std::to_string(endpointPort) +
           "\r\n\r\n",
       403},
      {"a malformed replay", replayRequest("{\"path\": 1}", {host, "Content-Type: application/json"}), 400},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ask(r.request).status, r.status) << r.name;
  }
  // The status alone would not prove it: a replay could be refused in its answer after having been
  // sent. The origin must have seen nothing.
  EXPECT_TRUE(web.requests().empty());
  // The same replay from the inspector's own page goes through.
  EXPECT_EQ(ask(replayRequest(json, {host, "Content-Type: application/json; charset=utf-8"})).status, 200);
  EXPECT_EQ(web.requests().size(), 1u);
}

// Under a flood the ring keeps to its memory bound and keeps the newest.
TEST_F(Inspector, TheRingKeepsToItsBoundUnderAFlood) {
  velmora::captureStore::limits limits;
  // Each request keeps 60000 bytes up and 40000 down, so about five entries fit into 524288 bytes
  // while the flood brings 48. Entries must be dropped, yet more than two remain.
  limits.memory = 512 * 1024;
  start(serverMode::buffered, limits);
  constexpr int kRequests = 48;
  std::vector<std::thread> senders;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      // Each thread takes every fourth number, so thread 1 sends 1, 5, 9 and so on up to 45. That
      // makes 12 requests each and 48 in all, without a shared counter.
      for (int i = t; i < kRequests; i += 4) {
        const auto got = exchange(front, http::verb::post, "/bytes/40000?n=" + std::to_string(i), pattern(60000), "flood");
        if (got.status == 200) ok.fetch_add(1);
      }
    });
  }
  // Sampled as the requests come, not only once they are done.
  std::atomic<bool> done{false};
  // A plain variable is enough: the sampler alone writes it while running, and the test's thread
  // touches it again only after the join.
  std::size_t worst = 0;
  std::thread sampler([&] {
    while (!done.load()) {
      worst = std::max(worst, rig.c.inspector->bytes());
      std::this_thread::sleep_for(1ms);
    }
  });
  for (auto& s : senders) s.join();
  done.store(true);
  sampler.join();
  EXPECT_EQ(ok.load(), kRequests);
  worst = std::max(worst, rig.c.inspector->bytes());
  const auto all = rig.c.inspector->since(0);
  const std::size_t oneEntry = all.entries.back()->cost();
  // The store may pass its limit by one entry, as a new one can be counted before older ones are
  // dropped to make room.
  EXPECT_LE(worst, limits.memory + oneEntry);
  EXPECT_LT(all.entries.size(), static_cast<std::size_t>(kRequests));
  EXPECT_GT(all.entries.size(), 2u);
  // IDs count up from 1 without gaps, so the newest entry of 48 requests has ID 48 even though the
  // earlier ones are gone.
  EXPECT_EQ(all.entries.back()->id, static_cast<std::uint64_t>(kRequests));
}

// With capture off the forwarding path has no store to fill and the
// endpoint has no inspector: /inspect is not found, as before.
TEST_F(Inspector, NothingIsCapturedOrServedWhenOff) {
  start(serverMode::streamed, std::nullopt);
  openEndpoint();
  // Forwarding must work just the same with a null inspector, so the request is sent before the
  // missing pages are checked.
  const auto got = exchange(front, http::verb::post, "/text?off", "data", "off");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(ask("GET /inspect/ HTTP/1.1\r\nHost: " + hostField() + "\r\n\r\n").status, 404);
  EXPECT_EQ(ask("GET /inspect/api/entries HTTP/1.1\r\nHost: " + hostField() + "\r\n\r\n").status, 404);
}

// Forwarded TCP pairs and UDP sessions: the peer as the server announced
// it, the bytes each way, and how they ended.
template <class Base>
class pairsFixture : public Base {
 protected:
  // Returns the public port, or 0 on failure. gtest's ASSERT macros do not fit a function that
  // returns a value, so failures are recorded with EXPECT and the caller asserts that the port is
  // not 0.
  std::uint16_t start(const std::string& protocol, const std::string& localAddr,
                      devserver::UDPMode mode = devserver::UDPMode::publicFrames) {
    devserver::Options o;
    o.listen = "127.0.0.1:0";
    o.threads = 2;
    o.udpMode = mode;
    // Short, because the UDP test does not close its session: the entry closes when the server
    // gives up the quiet peer after 400 ms.
    o.udpIdleTimeout = 400ms;
    server = std::make_unique<devserver::Server>(o);
    auto started = server->start();
    EXPECT_TRUE(started) << started.error().text();
    if (!started) return 0;
    auto& cfg = rig.c.cfg;
    cfg.serverAddr = started->address;
    cfg.certFingerprint = started->pin;
    cfg.protocol = protocol;
    cfg.clientID = "client-inspect";
    cfg.localAddr = localAddr;
    cfg.limits.reconnectPause = [](int) -> std::chrono::nanoseconds { return 10ms; };
    rig.c.inspector = std::make_shared<velmora::captureStore>();
    supervisor = asio::co_spawn(rig.control(), velmora::supervise(rig.c), asio::use_future);
    auto line = rig.waitForPrefix(testsupport::kRegistered);
    EXPECT_TRUE(line) << "the client did not register";
    if (!line) return 0;
    // The port follows the known prefix directly, and parsing stops at the first character that is
    // not a digit.
    return static_cast<std::uint16_t>(std::stoi(line->substr(testsupport::kRegistered.size())));
  }

  void TearDown() override {
    // Comes before the server stops, or the supervisor would treat the lost connection as a reason
    // to reconnect and the wait below would run out.
    rig.c.exitFlag.store(1);
    if (server) server->stop();
    if (supervisor.valid()) {
      ASSERT_EQ(supervisor.wait_for(10s), std::future_status::ready);
      const async::Error err = supervisor.get();
      EXPECT_FALSE(err) << err.text();
    }
    EXPECT_TRUE(rig.drain());
  }

  // Searches by kind alone, which is enough because each test opens a single pair or session.
  // Gives null when none has closed within 10 s.
  capturePtr closedOf(captureKind kind) {
    capturePtr found;
    rig.eventually([&] {
      for (const auto& e : rig.c.inspector->since(0).entries) {
        if (e->kind == kind && !e->open) found = e;
      }
      return found != nullptr;
    }, 10s);
    return found;
  }

  testsupport::ClientRig rig;
  std::unique_ptr<devserver::Server> server;
  std::future<async::Error> supervisor;
};

using InspectorPairs = pairsFixture<::testing::Test>;
class InspectorUDP : public pairsFixture<::testing::TestWithParam<devserver::UDPMode>> {};

TEST_F(InspectorPairs, ATCPPairShowsItsBytesAndItsEnd) {
  testsupport::LocalTcpService echo(testsupport::LocalTcpService::Mode::echo);
  const auto port = start("tcp", echo.address());
  ASSERT_NE(port, 0);
  const std::string sent = pattern(100000);
  {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(s, asio::buffer(sent));
    std::string back(sent.size(), '\0');
    asio::read(s, asio::buffer(back));
    EXPECT_EQ(back, sent);
    // Ends the sending side only. The read after it then waits for the far side to close, so the
    // pair can finish in order before the socket is destroyed; its result does not matter.
    s.shutdown(tcp::socket::shutdown_send);
    char one;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&one, 1), ec);
  }
  const auto e = closedOf(captureKind::tcp);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->ref.empty());
  EXPECT_EQ(e->note, echo.address());
  EXPECT_EQ(e->bytesDown, sent.size());
  EXPECT_EQ(e->bytesUp, sent.size());
  EXPECT_GE(e->connectedUs, 0);
  EXPECT_GE(e->endedUs, e->connectedUs);
  EXPECT_FALSE(e->ended.empty());
  EXPECT_TRUE(e->error.empty()) << e->error;
}

TEST_P(InspectorUDP, ASessionShowsItsPeerBytesAndEnd) {
  testsupport::LocalUDPService echo;
  const auto port = start("udp", echo.address(), GetParam());
  ASSERT_NE(port, 0);
  // The two modes use different channels, and which one exists depends on the server. The sealed
  // one must also report ready, as its service can exist before it can carry datagrams.
  ASSERT_TRUE(rig.eventually([&] {
    if (testsupport::serviceOf<velmora::publicUDPChannel>(rig.c)) return true;
    auto u = testsupport::serviceOf<velmora::udpChannel>(rig.c);
    return u && u->ready();
  }));
  asio::io_context ioc;
  // Bound explicitly, so that the peer's address is known and can be compared with the one in the
  // entry.
  asio::ip::udp::socket peer(ioc, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  timeval limit{0, 200000};
  setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  std::size_t carried = 0;
  for (const std::string text : {"one", "datagram two", "and the third"}) {
    // A datagram lost while the session opens is sent again.
    for (int tries = 0; tries < 20; ++tries) {
      peer.send_to(asio::buffer(text), to);
      std::string buf(100, '\0');
      boost::system::error_code ec;
      const std::size_t n = peer.receive(asio::buffer(buf), 0, ec);
      // Only a matching echo counts, and each text counts once however often it was sent: 3 + 12 +
      // 13 = 28 bytes.
      if (!ec && buf.substr(0, n) == text) {
        carried += text.size();
        break;
      }
    }
  }
  ASSERT_EQ(carried, 3u + 12u + 13u);
  // The server ends the quiet session after its idle limit.
  const auto e = closedOf(captureKind::udp);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->peer, "127.0.0.1:" + std::to_string(peer.local_endpoint().port()));
  EXPECT_NE(e->note.find(echo.address()), std::string::npos) << e->note;
  // Repeated datagrams are carried as well, so the entry may show more than the 28 bytes counted
  // here, but not fewer.
  EXPECT_GE(e->bytesUp, carried);
  EXPECT_GE(e->bytesDown, carried);
  EXPECT_FALSE(e->ended.empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, InspectorUDP,
                         ::testing::Values(devserver::UDPMode::publicFrames, devserver::UDPMode::legacySealed),
                         [](const auto& info) {
                           // The name becomes part of the test's name, where gtest allows letters,
                           // digits and underscores.
                           return info.param == devserver::UDPMode::publicFrames ? "public" : "legacy";
                         });

// The program itself: the inspector is there only with VELMORA_INSPECT on,
// at the metrics endpoint's address, and says where in its log.
TEST(InspectorProgram, ServedOnlyWhenTheSettingIsOn) {
  struct row {
    std::vector<std::string> env;
    int pageStatus;
  };
  for (const auto& r : std::vector<row>{
           {{"VELMORA_METRICS_ADDR=127.0.0.1:0"}, 404},
           {{"VELMORA_METRICS_ADDR=127.0.0.1:0", "VELMORA_INSPECT=off"}, 404},
           {{"VELMORA_METRICS_ADDR=127.0.0.1:0", "VELMORA_INSPECT=on"}, 200},
       }) {
    // No server answers: the endpoint serves all the same.
    testsupport::ClientProcess client(VELMORA_CLIENT_BIN, {"-server", "127.0.0.1:1", "-ui=false", "-proto", "http", "9"},
                                      r.env);
    const std::string announced = "[client] metrics endpoint: http://127.0.0.1:";
    // Waiting for the end of the line ensures that the whole port number has been written before
    // it is parsed.
    ASSERT_TRUE(client.waitForError("/metrics\n", 10s)) << client.standardError();
    const std::string& log = client.standardError();
    const auto at = log.find(announced) + announced.size();
    const auto port = static_cast<std::uint16_t>(std::stoi(log.substr(at)));
    const bool on = r.pageStatus == 200;
    if (on) {
      // Waited for only with the setting on, since the line is not expected otherwise and the wait
      // would just run out.
      ASSERT_TRUE(client.waitForError("/inspect/\n", 10s)) << log;
    }
    EXPECT_EQ(client.standardError().find("[client] inspector: http://127.0.0.1:" + std::to_string(port) + "/inspect/") !=
                  std::string::npos,
              on);

    asio::io_context ioc;
    beast::tcp_stream s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    s.expires_after(10s);
    http::request<http::empty_body> req(http::verb::get, "/inspect/", 11);
    // The inspector answers only under its own address, so without the right Host the page would
    // be refused even when it is on.
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    EXPECT_EQ(res.result_int(), static_cast<unsigned>(r.pageStatus)) << r.env.back();
  }
}

}  // namespace inspect_end_to_end
