#include "http/public_https.hpp"

#include "async/socket_conn.hpp"
#include "async/tls_conn.hpp"
#include "tcp/splice.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace devserver {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> servePublicHTTPS(StatePtr st, asio::ip::tcp::socket sock) {
  auto conn = async::TlsConn::create(std::move(sock), SSL_new(st->httpsTls->native_handle()));
  // The HTTP front's own time limit for a request head covers the handshake
  // here, so a silent client is let go just as it is there.
  conn->setDeadline(async::Clock::now() + st->opts.httpReadTimeout);
  auto r = co_await (conn->handshake(async::TlsConn::Role::server) ||
                     st->tasks.stopping().wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() != 0 || std::get<0>(r)) {
    conn->close();
    co_return;
  }
  conn->setDeadline(async::kNoDeadline);
  auto reg = st->conns.add(conn);

  asio::ip::tcp::socket inner(co_await asio::this_coro::executor);
  auto [ec] = co_await inner.async_connect(st->httpFront, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    st->log("https front: cannot reach the http front: " + ec.message());
    conn->close();
    co_return;
  }
  auto plain = async::TcpConn::create(std::move(inner));
  auto plainReg = st->conns.add(plain);
  co_await splice(st, conn, plain);
}

}  // namespace devserver
