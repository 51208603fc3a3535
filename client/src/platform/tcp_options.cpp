#include "platform/tcp_options.hpp"

#include "async/socket_conn.hpp"
#include "async/tls_conn.hpp"

#include "platform/tcp_keepalive.hpp"

namespace velmora {

void tuneTCPSocket(boost::asio::ip::tcp::socket& s, std::chrono::seconds period) {
  boost::system::error_code ec;
  s.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  s.set_option(boost::asio::socket_base::keep_alive(true), ec);
  platform::setKeepAlivePeriod(s, period);
}

void setTCPOpts(async::StreamConn& conn) {
  const auto period = kKeepAlivePeriod;
  if (auto* tcp = dynamic_cast<async::TcpConn*>(&conn)) {
    tuneTCPSocket(tcp->stream(), period);
  } else if (auto* tls = dynamic_cast<async::TlsConn*>(&conn)) {
    tuneTCPSocket(tls->socket(), period);
  }
}

}  // namespace velmora
