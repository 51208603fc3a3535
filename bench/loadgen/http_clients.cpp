/*
 * Runs two kinds of loopback client against the HTTP origin, each on its own single-threaded
 * io_context. readEvents compares the time stamp inside an event with its arrival time and returns
 * finished JSON, for errors too. openWebSocket reports plain success or failure, and
 * holdWebSockets keeps the streams that passed. The latencies rest on both ends reading the same
 * monotonic clock, so origin and client must share a machine.
 */
#include "http_clients.hpp"
#include "async/tuple_token.hpp"

#include "http_origin.hpp"
#include "latency.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <charconv>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace loadgen {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using async::kTok;

asio::awaitable<std::string> readEvents(std::uint16_t port, std::string host, std::uint64_t count,
                                        std::uint64_t gapMs) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect({asio::ip::make_address_v4("127.0.0.1"), port}, kTok);
  if (cec) co_return "{\"error\":\"connect: " + cec.message() + "\"}";
  s.set_option(tcp::no_delay(true));
  const std::string req = "GET /events?count=" + std::to_string(count) + "&gap=" + std::to_string(gapMs) +
                          " HTTP/1.1\r\nHost: " + host + "\r\nAccept: text/event-stream\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(req), kTok);
  std::string got;
  std::vector<double> ms;
  bool headDone = false;
  char buf[16384];
  while (ms.size() < count) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTok);
    // Read before any parsing, so parsing time is not measured; events that arrive in one read
    // share this arrival time.
    const std::uint64_t now = monotonicNanos();
    // Appended before ec is looked at, so events already buffered are still counted when the
    // stream ends.
    got.append(buf, n);
    // The response head may come in pieces, so the search runs over everything gathered so far.
    // Bytes after the head stay in `got` as the start of the events.
    if (!headDone) {
      const auto end = got.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (ec) break;
        continue;
      }
      if (got.compare(0, 12, "HTTP/1.1 200") != 0) co_return "{\"error\":\"status: " + got.substr(0, 12) + "\"}";
      got.erase(0, end + 4);
      headDone = true;
    }
    // A blank line ends an event. An incomplete one stays in `got` until a later read completes
    // it.
    for (auto end = got.find("\n\n"); end != std::string::npos; end = got.find("\n\n")) {
      const std::string event = got.substr(0, end);
      got.erase(0, end + 2);
      const auto data = event.find("data: ");
      std::uint64_t sent = 0;
      if (data != std::string::npos) std::from_chars(event.data() + data + 6, event.data() + event.size(), sent);
      // A stamp of 0 means no number was found. The second test keeps the unsigned subtraction
      // from wrapping. Sent at 5,000,000 and read at 7,500,000 gives 2.5 ms.
      if (sent > 0 && now >= sent) ms.push_back(static_cast<double>(now - sent) / 1e6);
    }
    // An early end is no error text: the result carries the events seen so far, which may be fewer
    // than `count`.
    if (ec) break;
  }
  co_return "{\"events\":" + std::to_string(ms.size()) + "," + jsonFields(summarize(ms)) + "}";
}

// Connects the TCP layer, upgrades, then sends one message; only an identical echo counts as open,
// which proves the path works in both directions.
asio::awaitable<bool> openWebSocket(std::uint16_t port, std::string host,
                                    std::shared_ptr<websocket::stream<tcp::socket>> ws) {
  auto [cec] = co_await beast::get_lowest_layer(*ws).async_connect({asio::ip::make_address_v4("127.0.0.1"), port},
                                                                   kTok);
  if (cec) co_return false;
  auto [hec] = co_await ws->async_handshake(host, "/ws", kTok);
  if (hec) co_return false;
  const std::string ping = "are you there";
  auto [wec, w] = co_await ws->async_write(asio::buffer(ping), kTok);
  if (wec) co_return false;
  beast::flat_buffer buf;
  auto [rec, r] = co_await ws->async_read(buf, kTok);
  co_return !rec && beast::buffers_to_string(buf.data()) == ping;
}

}  // namespace

int sseLatency(std::uint16_t port, const std::string& host, std::uint64_t count, std::uint64_t gapMs) {
  try {
    asio::io_context io(1);
    std::string result;
    asio::co_spawn(io, readEvents(port, host, count, gapMs), [&](std::exception_ptr e, std::string r) {
      result = e ? "{\"error\":\"exception\"}" : std::move(r);
    });
    io.run();
    std::printf("%s\n", result.c_str());
    // The exit status is read off the JSON text, so error results must keep the "error" key.
    return result.find("\"error\"") == std::string::npos ? 0 : 1;
  } catch (const std::exception& e) {
    std::printf("{\"error\":\"%s\"}\n", e.what());
    return 1;
  }
}

int holdWebSockets(std::uint16_t port, const std::string& host, std::uint64_t count) {
  try {
    asio::io_context io(1);
    // Declared after io, so the streams are destroyed before the io_context their sockets belong
    // to.
    std::vector<std::shared_ptr<websocket::stream<tcp::socket>>> open;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (std::uint64_t i = 0; i < count; ++i) {
        auto ws = std::make_shared<websocket::stream<tcp::socket>>(io);
        // Connections open one at a time. One that fails is dropped and shows only as a lower
        // count.
        if (co_await openWebSocket(port, host, ws)) open.push_back(ws);
      }
      std::printf("{\"open\":%zu}\n", open.size());
      std::fflush(stdout);
    }, asio::detached);
    asio::signal_set stop(io, SIGINT, SIGTERM);
    // This pending wait keeps io.run() going after the opening coroutine ends, which is what holds
    // the connections.
    stop.async_wait([&](boost::system::error_code, int) { io.stop(); });
    io.run();
    return 0;
  } catch (const std::exception& e) {
    std::printf("{\"error\":\"%s\"}\n", e.what());
    return 1;
  }
}

}  // namespace loadgen
