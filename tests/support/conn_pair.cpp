#include "conn_pair.hpp"

#include "run_coro.hpp"
#include "test_certs.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

SocketPair connectSockets(asio::io_context& ioc) {
  tcp::acceptor acc(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket a(ioc), b(ioc);
  // Connecting before accepting does not block: the kernel completes the connection into the
  // listener's backlog, and accept then picks it up.
  a.connect(acc.local_endpoint());
  acc.accept(b);
  return {std::move(a), std::move(b)};
}

ConnPair<async::TcpConn> tcpConnPair(asio::io_context& ioc) {
  auto socks = connectSockets(ioc);
  return {async::TcpConn::create(std::move(socks.client)), async::TcpConn::create(std::move(socks.server))};
}

ConnPair<async::TlsConn> tlsConnPair(asio::io_context& ioc) {
  asio::ssl::context clientCtx(asio::ssl::context::tls_client);
  auto serverCtx = serverContext(selfSigned({"localhost"}));
  auto socks = connectSockets(ioc);
  // Each SSL holds its own reference to its settings, so the contexts may go.
  ConnPair<async::TlsConn> pair{async::TlsConn::create(std::move(socks.client), SSL_new(clientCtx.native_handle())),
                                async::TlsConn::create(std::move(socks.server), SSL_new(serverCtx->native_handle()))};
  bool ok = false;
  runCoro(ioc, [&]() -> asio::awaitable<void> {
    // Both handshakes must be in progress together, since each side waits for messages from the
    // other; awaiting them one after the other would hang.
    auto [c, s] = co_await (pair.client->handshake(async::TlsConn::Role::client) &&
                            pair.server->handshake(async::TlsConn::Role::server));
    EXPECT_FALSE(c) << c.message();
    EXPECT_FALSE(s) << s.message();
    ok = !c && !s;
  });
  if (!ok) return {};
  return pair;
}

ConnPair<async::StreamConn> streamConnPair(asio::io_context& ioc, bool tls) {
  if (tls) {
    auto p = tlsConnPair(ioc);
    return {p.client, p.server};
  }
  auto p = tcpConnPair(ioc);
  return {p.client, p.server};
}

}  // namespace testsupport
