#pragma once
// An endpoint as connections show their addresses: "host:port", with an
// IPv6 host in brackets.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/basic_endpoint.hpp>

#include <string>

namespace async {

std::string hostPortText(const boost::asio::ip::address& addr, unsigned short port);

template <class Protocol>
std::string endpointText(const boost::asio::ip::basic_endpoint<Protocol>& ep) {
  return hostPortText(ep.address(), ep.port());
}

}  // namespace async
