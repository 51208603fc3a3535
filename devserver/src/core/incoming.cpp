#include "core/incoming.hpp"

#include "async/tls_conn.hpp"
#include "control/serve_control.hpp"
#include "tcp/data_connection.hpp"
#include "control/message_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace devserver {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> serveIncoming(StatePtr st, asio::ip::tcp::socket sock) {
  const auto deadline = async::Clock::now() + st->opts.helloTimeout;
  auto conn = async::TlsConn::create(std::move(sock), SSL_new(st->tls->native_handle()));

  // The handshake happens before the connection can be registered for
  // stop(), so it races the stop signal as well as its time limit.
  conn->setDeadline(deadline);
  auto r = co_await (conn->handshake(async::TlsConn::Role::server) ||
                     st->stopping.wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() != 0 || std::get<0>(r)) {
    conn->close();
    co_return;
  }
  conn->setWriteDeadline(async::kNoDeadline);

  auto reg = st->conns.add(conn);
  auto reader = std::make_shared<MessageReader>(conn);

  conn->setReadDeadline(deadline);
  tunnel::Message first;
  auto err = co_await reader->next(first);
  conn->setReadDeadline(async::kNoDeadline);
  if (err) {
    conn->close();
    co_return;
  }
  if (first.Type == "register") {
    co_await serveControl(st, std::move(reader), std::move(first));
  } else if (first.Type == "proxy") {
    co_await serveProxyData(st, std::move(reader), std::move(first));
  } else {
    st->log("connection from " + conn->remoteAddress() + " closed: first message of type " + first.Type);
    conn->close();
  }
}

}  // namespace devserver
