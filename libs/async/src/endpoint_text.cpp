/*
 * Joins address and port with a colon; IPv6 goes in brackets because it contains colons itself.
 */
#include "async/endpoint_text.hpp"

namespace async {

std::string hostPortText(const boost::asio::ip::address& addr, unsigned short port) {
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(port);
  return addr.to_string() + ":" + std::to_string(port);
}

}  // namespace async
