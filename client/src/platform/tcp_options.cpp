#include "platform/tcp_options.hpp"

#include "async/socket_conn.hpp"
#include "async/tls_conn.hpp"

#include "platform/tcp_keepalive.hpp"

#include <algorithm>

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

void setServerTCPOpts(boost::asio::ip::tcp::socket& s, std::chrono::seconds limit) {
  tuneTCPSocket(s, kKeepAlivePeriod);
  // Probes stay every period; fewer when the limit is short (tests).
  const auto period = limit >= 2 * kKeepAlivePeriod ? kKeepAlivePeriod : std::max(std::chrono::seconds(1), limit / 4);
  platform::setDeadPathLimit(s, limit, period, kKeepAliveProbes);
}

void setServerTCPOpts(async::StreamConn& conn, std::chrono::seconds limit) {
  if (auto* tcp = dynamic_cast<async::TcpConn*>(&conn)) {
    setServerTCPOpts(tcp->stream(), limit);
  } else if (auto* tls = dynamic_cast<async::TlsConn*>(&conn)) {
    setServerTCPOpts(tls->socket(), limit);
  }
}

}  // namespace velmora
