/*
 * Serves the benchmark's HTTP traffic on loopback from one thread. acceptLoop starts a detached
 * session for an accepted connection, and sessions interleave at their co_await points. A session
 * answers plain requests in a loop, but an upgrade or an /events request takes over the connection
 * for good. Stamps in the event stream come from monotonicNanos, which the client calls as well.
 */
#include "http_origin.hpp"
#include "async/tuple_token.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <time.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

namespace loadgen {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using async::kTok;

// Finds "name=" and parses the digits after it: for "count" in "/events?count=5&gap=10" parsing
// starts at "5&gap=10" and stops at the '&', giving 5. from_chars leaves v alone when no number
// follows, so the fallback survives.
std::uint64_t queryNumber(std::string_view target, std::string_view name, std::uint64_t fallback) {
  const std::string key = std::string(name) + "=";
  const auto at = target.find(key);
  if (at == std::string_view::npos) return fallback;
  std::uint64_t v = fallback;
  const char* p = target.data() + at + key.size();
  std::from_chars(p, target.data() + target.size(), v);
  return v;
}

// Borrows the socket and a view into the request; both live in session's frame, which waits for
// this coroutine.
asio::awaitable<void> events(tcp::socket& s, std::string_view target) {
  const auto count = queryNumber(target, "count", 100);
  const auto gap = std::chrono::milliseconds(queryNumber(target, "gap", 10));
  // No length is announced, so closing the connection is what ends the body.
  static constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(kHead), kTok);
  if (ec) co_return;
  asio::steady_timer t(s.get_executor());
  for (std::uint64_t i = 0; i < count; ++i) {
    // The gap counts from the end of the previous write, so a slow write delays later events
    // instead of bunching them.
    t.expires_after(gap);
    co_await t.async_wait(kTok);
    // Stamped after the wait and right before the write, so the gap does not enter the latency.
    const std::string event = "data: " + std::to_string(monotonicNanos()) + "\n\n";
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(event), kTok);
    if (wec) co_return;
  }
}

asio::awaitable<void> echoWebSocket(tcp::socket s, http::request<http::string_body> req) {
  websocket::stream<tcp::socket> ws(std::move(s));
  // The upgrade request has already been read off the socket, so it is passed in rather than read
  // again.
  auto [ec] = co_await ws.async_accept(req, kTok);
  if (ec) co_return;
  beast::flat_buffer buf;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buf, kTok);
    if (rec) co_return;
    ws.text(ws.got_text());
    auto [wec, w] = co_await ws.async_write(buf.data(), kTok);
    if (wec) co_return;
    // Reads append to buf. Without emptying it, "ab" followed by "cd" would be echoed as "abcd".
    buf.consume(buf.size());
  }
}

asio::awaitable<void> session(tcp::socket s) {
  boost::system::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  // Outlives the loop rounds because a read may take in bytes of the next request, which the next
  // round then needs.
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(s, buf, req, kTok);
    if (ec) co_return;
    if (websocket::is_upgrade(req)) co_return co_await echoWebSocket(std::move(s), std::move(req));
    if (req.target().starts_with("/events")) co_return co_await events(s, req.target());
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(req.keep_alive());
    res.body() = "hello world\n";
    // Sets Content-Length, here 12, so a client on a kept-alive connection knows where the body
    // ends.
    res.prepare_payload();
    auto [wec, w] = co_await http::async_write(s, res, kTok);
    if (wec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(kTok);
    if (ec == asio::error::operation_aborted) co_return;
    // Other accept errors, such as running out of descriptors, can persist; the pause keeps the
    // loop from spinning on the only thread.
    if (ec) {
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(kTok);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), session(std::move(s)), asio::detached);
  }
}

}  // namespace

// Seconds and nanoseconds joined into one count: 2 s and 5 ns give 2,000,000,005. Setting the wall
// clock does not move it.
std::uint64_t monotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

int httpOrigin(std::uint16_t port) {
  try {
    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    // Port 0 lets the system choose, so the bound port is printed, and flushed at once for a
    // reader on a pipe.
    std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    asio::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([&](boost::system::error_code, int) { io.stop(); });
    asio::co_spawn(io, acceptLoop(acceptor), asio::detached);
    io.run();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http-origin: %s\n", e.what());
    return 1;
  }
}

}  // namespace loadgen
