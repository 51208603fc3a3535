/*
 * Dials the server, introduces that connection with hello 0 and then reads public connection
 * numbers from it until it ends. Each number starts a coroutine that dials the local service and
 * the server, sends the number back on the new link and splices the two sockets, the link sealed.
 * All of it runs on one single-threaded loop, so a slow dial suspends its own coroutine and holds
 * up nothing else.
 */
#include "floor_client.hpp"

#include "link_hello.hpp"
#include "sealed_conn.hpp"

#include "async/socket_conn.hpp"
#include "async/tuple_token.hpp"
#include "platform/tcp_options.hpp"
#include "async/splice.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>

namespace relayfloor {

namespace asio = boost::asio;
using asio::ip::tcp;
using async::kTok;

namespace {

struct Ends {
  tcp::endpoint server;
  tcp::endpoint local;
};

// Counted per block as the tunnel client counts its traffic.
std::atomic<std::uint64_t> bytesUp{0};
std::atomic<std::uint64_t> bytesDown{0};
// The copy directions the splice starts; they end with the process.
async::TaskGroup tasks;

void clientLog(const std::string& text) { std::fprintf(stderr, "[floor client] %s\n", text.c_str()); }

// A failure comes back as an empty optional after a log line, so callers just stop.
asio::awaitable<std::optional<tcp::socket>> dial(tcp::endpoint to) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(to, kTok);
  if (ec) {
    clientLog("connect to port " + std::to_string(to.port()) + ": " + ec.message());
    co_return std::nullopt;
  }
  velmora::tuneTCPSocket(s, velmora::kKeepAlivePeriod);
  co_return std::move(s);
}

// As the tunnel client serves a "proxy": the local side first, then the
// link, then the client's splice.
asio::awaitable<void> servePublic(Ends ends, std::uint64_t id) {
  auto local = co_await dial(ends.local);
  if (!local) co_return;
  auto link = co_await dial(ends.server);
  if (!link) co_return;
  // The number must leave in clear before SealedConn takes the socket: the server reads these 8
  // bytes to find the public connection and only then starts on records.
  const Hello hello = helloFor(id);
  auto [ec, n] = co_await asio::async_write(*link, asio::buffer(hello), kTok);
  if (ec) co_return;
  async::StreamConnPtr data = SealedConn::create(std::move(*link), SealedConn::Side::client);
  async::StreamConnPtr localConn = async::TcpConn::create(std::move(*local));
  co_await async::splice(data, localConn, tasks, {&bytesDown, &bytesUp});
}

asio::awaitable<void> control(Ends ends) {
  auto conn = co_await dial(ends.server);
  if (!conn) co_return;
  const Hello first = helloFor(kControlHello);
  auto [ec, n] = co_await asio::async_write(*conn, asio::buffer(first), kTok);
  const auto ex = co_await asio::this_coro::executor;
  // A failed first write skips the loop. async_read completes with all 8 bytes or an error, so the
  // numbers stay aligned.
  while (!ec) {
    Hello hello{};
    std::tie(ec, n) = co_await asio::async_read(*conn, asio::buffer(hello), kTok);
    if (!ec) asio::co_spawn(ex, servePublic(ends, helloId(hello)), asio::detached);
  }
  if (ec != asio::error::eof) clientLog("control connection: " + ec.message());
}

}  // namespace

int runClient(const tcp::endpoint& server, const tcp::endpoint& local) {
  asio::io_context io(1);
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](boost::system::error_code, int) { io.stop(); });
  // Without its control connection the client has nothing left to do.
  asio::co_spawn(io, control(Ends{server, local}), [&](std::exception_ptr) { io.stop(); });
  // The pending signal wait keeps run() from running out of work, so it takes one of the two
  // stop() calls to end it; splices still going are abandoned.
  io.run();
  return 0;
}

}  // namespace relayfloor
