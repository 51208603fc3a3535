#include "platform/tcp_keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace velmora::platform {

void setKeepAlivePeriod(boost::asio::ip::tcp::socket& s, std::chrono::seconds period) {
  const int secs = static_cast<int>(period.count());
  const int fd = s.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace velmora::platform
