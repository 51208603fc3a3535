#include "platform/tcp_options.hpp"

#include "async/socket_conn.hpp"
#include "async/tls_conn.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace velmora {

void tuneTCPSocket(boost::asio::ip::tcp::socket& s, std::chrono::seconds period) {
  boost::system::error_code ec;
  s.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  s.set_option(boost::asio::socket_base::keep_alive(true), ec);
  // The first probe after `period` of silence, then one every `period`.
  const int secs = static_cast<int>(period.count());
  const int fd = s.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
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
