#pragma once
// Connected pairs over loopback for tests of the connections themselves:
// raw sockets, our TCP connections, and our TLS connections with the
// handshake done (a certificate made at test time, not verified).
#include "async/socket_conn.hpp"
#include "async/tls_conn.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace testsupport {

struct SocketPair {
  boost::asio::ip::tcp::socket client;
  boost::asio::ip::tcp::socket server;
};

SocketPair connectSockets(boost::asio::io_context& ioc);

template <class Conn>
struct ConnPair {
  std::shared_ptr<Conn> client;
  std::shared_ptr<Conn> server;
};

ConnPair<async::TcpConn> tcpConnPair(boost::asio::io_context& ioc);
// Runs both handshakes on `ioc`; both ends are null if either failed.
ConnPair<async::TlsConn> tlsConnPair(boost::asio::io_context& ioc);
// Either of the above, for tests that run over both.
ConnPair<async::StreamConn> streamConnPair(boost::asio::io_context& ioc, bool tls);

}  // namespace testsupport
