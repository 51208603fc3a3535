#include "platform/tcp_keepalive.hpp"

#include <winsock2.h>
#include <mstcpip.h>

namespace velmora::platform {

// One call sets both times, in milliseconds; it works on every Windows
// version, where the per-option socket calls need Windows 10 1709.
void setKeepAlivePeriod(boost::asio::ip::tcp::socket& s, std::chrono::seconds period) {
  const auto ms = static_cast<ULONG>(std::chrono::duration_cast<std::chrono::milliseconds>(period).count());
  tcp_keepalive values{1, ms, ms};
  DWORD returned = 0;
  WSAIoctl(s.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
}

// Older headers lack the names; the values are Windows' own.
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif

void setDeadPathLimit(boost::asio::ip::tcp::socket& s, std::chrono::seconds limit, std::chrono::seconds period,
                      int probes) {
  setKeepAlivePeriod(s, period);
  const SOCKET fd = s.native_handle();
  // The probe count needs Windows 10 1703; older systems keep their ten.
  const DWORD count = static_cast<DWORD>(probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&count), sizeof count);
  const DWORD secs = static_cast<DWORD>(limit.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&secs), sizeof secs);
}

}  // namespace velmora::platform
