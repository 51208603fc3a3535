/*
 * Renders a TCP endpoint as the text TlsConn keeps for both ends, in hostPortText's form.
 */
#include "async/socket_conn.hpp"

namespace async {

std::string endpointText(const boost::asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace async
