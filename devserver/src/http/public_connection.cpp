/*
 * Reads the first request head from a public socket, looks up its host, and gives the connection
 * to the route's streamed or buffered mode. Bytes already read travel along with the socket, since
 * they may reach past the head and can't be read again.
 */
#include "http/public_connection.hpp"

#include "http/buffered_exchange.hpp"
#include "http/plain_answer.hpp"
#include "http/request_head.hpp"
#include "http/streamed_exchange.hpp"

namespace devserver {

namespace asio = boost::asio;

asio::awaitable<void> servePublicHTTP(StatePtr st, asio::ip::tcp::socket socket) {
  auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
  auto bytes = std::make_shared<std::string>();
  const HeadStatus head = co_await readHead(st, sock, bytes);
  if (head == HeadStatus::tooLarge) {
    co_await answerAndClose(st, sock, 431, "request head larger than " + std::to_string(kHeadLimit) + " bytes");
    co_return;
  }
  // A peer that left or stalled gets no answer, nor does anyone during a server stop.
  if (head != HeadStatus::complete) co_return;

  // `headEnd` can't be npos here, because `complete` is reported only once the blank line was
  // found.
  const auto host = hostOfHead(std::string_view(*bytes).substr(0, headEnd(*bytes)));
  if (!host) {
    co_await answerAndClose(st, sock, 400, "malformed request, or no Host");
    co_return;
  }
  const std::string name = routeHostOf(*host);
  const RoutePtr route = st->routes.find(name);
  if (!route) {
    co_await answerAndClose(st, sock, 404, "no tunnel is registered for " + name);
    co_return;
  }
  // `find` also returns routes whose tunnel has ended, so the flag needs its own check.
  if (route->gone) {
    co_await answerAndClose(st, sock, 502, "the tunnel for " + name + " is not connected");
    co_return;
  }
  if (route->streamed()) {
    co_await serveStreamed(st, route, sock, std::move(*bytes));
  } else {
    co_await serveBuffered(st, route, sock, std::move(*bytes));
  }
}

}  // namespace devserver
