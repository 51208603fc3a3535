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

}  // namespace velmora::platform
