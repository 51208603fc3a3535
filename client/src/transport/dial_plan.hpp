#pragma once
// The order and the time limits of the connection attempts of one TCP dial,
// after the usual practice of network libraries (RFC 8305): a host whose
// first address silently drops packets must still be reached through the
// next one. No I/O and no clock here.
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <vector>

namespace velmora {

struct tcpDialPacing {
  // When a name has both families, the next attempt starts this long after
  // the one before it if that one has not connected yet, and both run on.
  std::chrono::nanoseconds fallbackDelay = std::chrono::milliseconds(300);
  // No attempt gets less time than this while the dial has that much left,
  // so a first SYN lost on the way (sent again after a second) does not
  // cost a live address.
  std::chrono::nanoseconds minAttemptTime = std::chrono::seconds(2);
};

// The family of the first address leads, the other family takes every
// second place while it lasts; each family keeps its own order.
std::vector<boost::asio::ip::tcp::endpoint> dialOrder(const std::vector<boost::asio::ip::tcp::endpoint>& addrs);

bool hasBothFamilies(const std::vector<boost::asio::ip::tcp::endpoint>& addrs);

// The time an attempt may take when `remaining` is left for `addressesLeft`
// addresses, this one included: an equal share, but not less than
// `minimum` unless even that much is not left.
std::chrono::nanoseconds attemptTimeLimit(std::chrono::nanoseconds remaining, std::size_t addressesLeft,
                                          std::chrono::nanoseconds minimum);

}  // namespace velmora
