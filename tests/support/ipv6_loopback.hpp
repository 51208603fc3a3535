#pragma once
// Whether this machine has the IPv6 loopback address: cases that need ::1
// are left out where it is missing.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace testsupport {

inline bool haveIPv6Loopback() {
  boost::asio::io_context ioc;
  boost::system::error_code ec;
  boost::asio::ip::tcp::acceptor acc(ioc);
  acc.open(boost::asio::ip::tcp::v6(), ec);
  if (!ec) acc.bind({boost::asio::ip::make_address("::1"), 0}, ec);
  return !ec;
}

}  // namespace testsupport
