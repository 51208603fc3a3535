/*
 * Takes the first link connection as the control connection, then runs two accept loops side by
 * side. One parks each public socket in a map under a fresh number and writes that number to the
 * control connection. The other starts a task per link, which reads a number, takes the matching
 * socket out of the map and splices the two, the link sealed. The tasks share their state through
 * a shared_ptr, so it lives as long as any of them holds it.
 */
#include "floor_server.hpp"

#include "link_hello.hpp"
#include "sealed_conn.hpp"

#include "async/socket_conn.hpp"
#include "async/tuple_token.hpp"
#include "async/splice.hpp"
#include "tcp/splice.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>

namespace relayfloor {

namespace asio = boost::asio;
using asio::ip::tcp;
using async::kTok;

namespace {

// What the server's tasks share. They all run on the one loop: no lock.
struct ServerState {
  // Both acceptors bind and listen here and throw if they can't, for instance on a port in use;
  // runServer turns that into exit status 1.
  ServerState(asio::io_context& io, const tcp::endpoint& listen, std::uint16_t publicPort)
      : links(io, listen), publics(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), publicPort)) {}
  tcp::acceptor links;
  tcp::acceptor publics;
  // Public connections announced to the client and not yet claimed.
  std::unordered_map<std::uint64_t, tcp::socket> waiting;
  // 0 marks the control connection, so public numbers start at 1.
  std::uint64_t nextId = kControlHello + 1;
  async::TaskGroup tasks;
};
using StatePtr = std::shared_ptr<ServerState>;

void serverLog(const std::string& text) { std::fprintf(stderr, "[floor server] %s\n", text.c_str()); }

asio::awaitable<void> serveLink(StatePtr st, tcp::socket link) {
  Hello hello{};
  auto [ec, n] = co_await asio::async_read(link, asio::buffer(hello), kTok);
  if (ec) co_return;
  auto it = st->waiting.find(helloId(hello));
  if (it == st->waiting.end()) {
    serverLog("link connection for no waiting public connection");
    co_return;
  }
  // Moved out and erased with no suspension since the lookup, so `it` stays valid and a number can
  // be claimed once: a second link with the same number finds nothing.
  auto pub = async::TcpConn::create(std::move(it->second));
  st->waiting.erase(it);
  // The devserver's own splice, block size included, in the same shape: the
  // public-to-link direction a task of its own, the other one this task.
  async::StreamConnPtr sealed = SealedConn::create(std::move(link), SealedConn::Side::server);
  async::SpliceOptions opts;
  opts.blockSize = devserver::kSpliceBlockSize;
  co_await async::splice(pub, sealed, st->tasks, {}, opts);
}

asio::awaitable<void> announcePublic(StatePtr st, tcp::socket control) {
  for (;;) {
    auto [ec, pub] = co_await st->publics.async_accept(kTok);
    if (ec) {
      serverLog("public listener: " + ec.message());
      co_return;
    }
    pub.set_option(tcp::no_delay(true), ec);
    const std::uint64_t id = st->nextId++;
    // Parked before the number is written, because the write suspends and the client's link may
    // arrive before this task resumes.
    st->waiting.emplace(id, std::move(pub));
    const Hello hello = helloFor(id);
    auto [wec, n] = co_await asio::async_write(control, asio::buffer(hello), kTok);
    if (wec) {
      serverLog("control connection: " + wec.message());
      co_return;
    }
  }
}

asio::awaitable<void> acceptLinks(StatePtr st) {
  // Public connections wait in the listener's queue until the client is there.
  auto [ec, control] = co_await st->links.async_accept(kTok);
  Hello hello{};
  if (!ec) std::tie(ec, std::ignore) = co_await asio::async_read(control, asio::buffer(hello), kTok);
  if (ec || helloId(hello) != kControlHello) {
    serverLog("no control connection from the client");
    co_return;
  }
  const auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, announcePublic(st, std::move(control)), asio::detached);
  for (;;) {
    auto [aec, link] = co_await st->links.async_accept(kTok);
    if (aec) {
      serverLog("link listener: " + aec.message());
      co_return;
    }
    link.set_option(tcp::no_delay(true), aec);
    // A task per link: one that is slow to send its hello doesn't hold up the next accept.
    asio::co_spawn(ex, serveLink(st, std::move(link)), asio::detached);
  }
}

}  // namespace

int runServer(const tcp::endpoint& listen, std::uint16_t publicPort) {
  try {
    asio::io_context io(1);
    auto st = std::make_shared<ServerState>(io, listen, publicPort);
    asio::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([&](boost::system::error_code, int) { io.stop(); });
    asio::co_spawn(io, acceptLinks(st), asio::detached);
    // A signal's stop() ends this without waiting for open splices.
    io.run();
    return 0;
  } catch (const std::exception& e) {
    serverLog(e.what());
    return 1;
  }
}

}  // namespace relayfloor
