/*
 * Sets the keep-alive timing through setsockopt on the socket's native handle, dropping the
 * results. The dead-path limit builds on the period setter, then adds the probe count and, where
 * the system defines the option, the timeout for unacknowledged data.
 */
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

void setDeadPathLimit(boost::asio::ip::tcp::socket& s, std::chrono::seconds limit, std::chrono::seconds period,
                      int probes) {
  setKeepAlivePeriod(s, period);
  const int fd = s.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#ifdef TCP_USER_TIMEOUT
  // The option takes milliseconds, so a limit of 40 s is passed as 40000.
  const unsigned ms = static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
#else
  (void)limit;
#endif
}

}  // namespace velmora::platform
