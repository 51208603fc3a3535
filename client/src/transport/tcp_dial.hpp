#pragma once
// TCP connections to "host:port" addresses under one absolute deadline and
// the awaiting coroutine's cancellation. Errors name the address that
// failed: "dial tcp 127.0.0.1:9: connect: connection refused",
// "dial tcp 10.0.0.1:443: i/o timeout".
#include "async/error.hpp"
#include "async/stream_conn.hpp"
#include "transport/host_lookup.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// What every dial gives back: a connection on the awaiting coroutine's
// executor.
using dialResult = async::Result<async::StreamConnPtr>;

struct hostPort {
  std::string host;  // IPv6 without brackets
  std::string port;
};

// Splits "host:port" or "[v6]:port"; the error text says what is wrong.
async::Result<hostPort> splitHostPort(std::string_view addr);

// The inverse: brackets around a host that contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

// The order and the time limits of the connection attempts of one dial,
// after the usual practice of network libraries (RFC 8305): a host whose
// first address silently drops packets must still be reached through the
// next one.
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

struct tcpDialOptions {
  hostLookup lookup = systemLookup;
  tcpDialPacing pacing;
  // Zero for a local service or origin; for the tunnel server, how long a
  // silent path may last before the connection ends (setServerTCPOpts).
  std::chrono::seconds deadPath{0};
};

// Looks the host up and races connection attempts to its addresses (see
// connectFirst), all within `deadline`. The socket comes tuned, once and
// for good (no-delay, keep-alive, and the dead path limit of a server
// connection), and lives on the awaiting coroutine's executor.
boost::asio::awaitable<async::Result<boost::asio::ip::tcp::socket>> dialTCP(std::string addr,
                                                                           async::Clock::time_point deadline,
                                                                           tcpDialOptions options = {});

// Connection attempts to the addresses of one host, raced: attempts start
// one after another in dial order, each under its share of the time left,
// overlapping only when the host has both address families; the first
// connection wins and every other attempt is stopped and its socket closed
// before the result is returned.
// `order` must not be empty. The winning socket lives on `socketEx`. When
// nothing connects, the error is the first address's ("dial tcp
// [::1]:443: i/o timeout"): the others are fallbacks the user did not name.
// Cancelling the awaiting coroutine stops every attempt.
boost::asio::awaitable<async::Result<boost::asio::ip::tcp::socket>> connectFirst(
    boost::asio::any_io_executor socketEx, std::vector<boost::asio::ip::tcp::endpoint> order,
    async::Clock::time_point deadline, tcpDialPacing pacing);

}  // namespace velmora
